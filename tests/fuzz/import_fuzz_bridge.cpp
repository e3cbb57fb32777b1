// The part of the import fuzzer built with the project's compiler: writes the fuzzer's bytes as a
// picked file and converts it. The first byte chooses the file's extension.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "import/audio_convert.h"
#include "common/wav_reader.h"

namespace {

constexpr std::array<const char*, 13> kExtensions = {"wav", "mp3", "m4a", "aac",  "ogg",  "flac", "opus",
                                                     "webm", "mp4", "oga", "mpeg", "mpga", "wave"};

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlivar-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
  }
} cleanup;

}  // namespace

extern "C" int qv_fuzz_convert(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto src = work_dir() / (std::string("input.") + kExtensions[data[0] % kExtensions.size()]);
  const auto dst = work_dir() / "output.wav";
  {
    std::ofstream out(src, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const qv::ConvertOptions no_ffmpeg{[] { return std::optional<std::filesystem::path>(); }};
  auto result = qv::convert_audio_file(src, dst, no_ffmpeg);
  // Whatever the bytes, a success leaves a 16 kHz mono recording of the length it reports.
  if (result) {
    auto header = qv::read_wav_header(dst);
    if (!header || header->channels != 1 || header->sample_rate != 16000 || header->bits_per_sample != 16 ||
        *result != header->samples * 1000 / 16000)
      ::abort();
  }
  std::error_code ec;
  std::filesystem::remove(dst, ec);
  return 0;
}
