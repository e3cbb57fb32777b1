#include "import/audio_convert.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include "import/audio_decode.h"
#include "common/files.h"
#include "common/io_error.h"
#include "common/text.h"
#include "common/wav_writer.h"
#include "common/resampler.h"
#include "platform/process.h"
#include "common/wav_reader.h"

namespace qv {
namespace {

constexpr const char* kNotAudio =
    "That file isn't an audio format Quenlivar can read. Use WAV, MP3, M4A, AAC, OGG, FLAC, or MP4.";
constexpr const char* kFfmpegSentence = " FFmpeg is on this PC but couldn't convert that file.";

constexpr std::array<std::string_view, 13> kExtensions = {
    "aac", "m4a", "mp3", "mp4", "oga", "ogg", "wav", "flac", "mpeg", "mpga", "opus", "wave", "webm"};


uint64_t millis(uint64_t samples, uint64_t rate, uint64_t channels) {
  return samples * 1000 / (std::max<uint64_t>(rate, 1) * std::max<uint64_t>(channels, 1));
}

// The FFmpeg road. nullopt: FFmpeg is missing or failed, go on with the built-in road.
std::optional<std::expected<uint64_t, std::string>> convert_with_ffmpeg(const std::filesystem::path& ffmpeg,
                                                                        const AudioSource& src,
                                                                        const std::filesystem::path& dst) {
  // Absolute: a name beginning with "-" must never read as an option.
  std::error_code ec;
  const auto abs_dst = std::filesystem::absolute(dst, ec);
  if (ec) return std::nullopt;

  // The source is lent as FFmpeg's standard input, which it opens again as /dev/stdin: the same
  // regular file, seekable (an MP4 whose index lies at its end needs that), whatever the name
  // now points at. That name also keeps FFmpeg from reading key presses there.
  SpawnOptions run;
  run.program = ffmpeg;
  run.args = {"-y", "-i", "/dev/stdin", "-ac", "1", "-ar", "16000", "-sample_fmt", "s16", abs_dst.string()};
  run.in = Stdio::Fd;
  run.in_fd = src.file.get();
  run.out = run.err = Stdio::Null;
  auto child = Child::spawn(run);
  if (!child) return std::nullopt;
  const ExitStatus status = child->wait();
  // Empty counts as not written: the caller may have made the file for FFmpeg to fill.
  if (!status.success() || !is_file_larger_than(dst, 0)) return std::nullopt;

  auto header = read_wav_header(dst);
  if (!header) return std::unexpected("Couldn't read the converted WAV: " + header.error());
  return millis(header->samples, header->sample_rate, header->channels);
}

// A failure of the built-in road, with the FFmpeg sentence when FFmpeg is on this computer.
std::string builtin_failure(std::string text, const ConvertOptions& options) {
  if (options.find_ffmpeg && options.find_ffmpeg()) text += kFfmpegSentence;
  return text;
}

// The built-in road: decode, mix down, resample and write, frame by frame.
std::expected<uint64_t, std::string> convert_builtin(const AudioSource& src,
                                                     const std::filesystem::path& dst,
                                                     const ConvertOptions& options) {
  std::optional<WavWriter> writer;
  std::optional<Resampler> resampler;
  std::vector<float> resampled;  // reused for every frame
  std::string write_error;
  uint64_t written = 0;

  auto write = [&](std::span<const float> samples) {
    for (float s : samples) {
      if (auto w = writer->write_sample(sample_to_i16(s)); !w) {
        write_error = w.error();
        return false;
      }
    }
    written += samples.size();
    return true;
  };
  // The destination is created with the first samples, so a file that decodes to nothing gives
  // its decoding text first, as the texts' order asks.
  auto sink = [&](std::span<const float> mono, int rate) {
    if (!writer) {
      auto created = WavWriter::create(dst, 1);
      if (!created) {
        write_error = created.error();
        return false;
      }
      writer.emplace(std::move(*created));
      if (rate != static_cast<int>(kRecordingSampleRate))
        resampler.emplace(static_cast<uint32_t>(std::max(rate, 1)), kRecordingSampleRate);
    }
    if (!resampler) return write(mono);
    resampled.clear();
    resampler->process(mono, resampled);
    return write(resampled);
  };

  auto decoded = decode_to_mono(src.file.get(), src.name, sink);
  if (!write_error.empty()) return std::unexpected(write_error);
  if (!decoded) return std::unexpected(builtin_failure(decoded.error(), options));
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());
  return written * 1000 / kRecordingSampleRate;
}

}  // namespace

bool has_audio_extension(const std::filesystem::path& src) {
  const std::string name = src.filename().string();
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return false;
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [&](std::string_view known) { return ascii_iequals(ext, known); });
}

std::expected<uint64_t, std::string> convert_audio_file(const AudioSource& src, const std::filesystem::path& dst,
                                                        const ConvertOptions& options) {
  if (!has_audio_extension(src.name)) return std::unexpected(kNotAudio);

  // Copy road: already the recording format, whatever the extension says.
  if (auto header = read_wav_header(src.file);
      header && header->format == WavSampleFormat::Int && header->channels == 1 &&
      header->sample_rate == kRecordingSampleRate && header->bits_per_sample == kRecordingBitsPerSample) {
    if (auto copied = copy_file_contents(src.file.get(), dst); !copied)
      return std::unexpected("Couldn't copy the audio file: " + copied.error());
    return header->samples * 1000 / kRecordingSampleRate;
  }

  if (auto ffmpeg = options.find_ffmpeg ? options.find_ffmpeg() : std::nullopt) {
    if (auto result = convert_with_ffmpeg(*ffmpeg, src, dst)) return *result;
  }
  return convert_builtin(src, dst, options);
}

std::expected<uint64_t, std::string> convert_audio_file(const std::filesystem::path& src,
                                                        const std::filesystem::path& dst,
                                                        const ConvertOptions& options) {
  if (!has_audio_extension(src)) return std::unexpected(kNotAudio);
  auto file = open_regular_file(src);
  if (!file) return std::unexpected(builtin_failure("Couldn't open the audio file: " + file.error(), options));
  return convert_audio_file(AudioSource{src, std::move(*file)}, dst, options);
}

}  // namespace qv
