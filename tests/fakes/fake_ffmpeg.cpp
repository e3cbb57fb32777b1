// Stands in for the ffmpeg program in the audio import tests. Its behaviour comes from its own
// name (tests link it as "ffmpeg-<mode>"): the last argument is the output file, as with ffmpeg.
//   ok       writes a 16 kHz mono WAV of 1.5 s, with a LIST chunk before "data" as ffmpeg does
//   noout    exits 0 without writing anything
//   garbage  writes bytes that are no WAV and exits 0
//   fail     writes a few bytes and exits 1, like ffmpeg on a file it cannot read
// Like ffmpeg, every mode first opens the file after "-i" and reads it to its end (so a FIFO there
// makes it wait for a writer, as ffmpeg would). Every run writes its arguments, one a line, and
// where its standard input comes from, to "<own path>.args", and how it found its output file
// before writing it ("missing", "held" by a living process, or "free") to "<own path>.output".
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/file_lock.h"

namespace {

void put(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string wav_with_list(uint32_t samples) {
  std::string info = "INFOISFT";
  put(info, 14, 4);
  info += "Lavf59.27.100";
  info.push_back('\0');
  std::string body = "WAVEfmt ";
  put(body, 16, 4);
  put(body, 1, 2);
  put(body, 1, 2);
  put(body, 16000, 4);
  put(body, 32000, 4);
  put(body, 2, 2);
  put(body, 16, 2);
  body += "LIST";
  put(body, static_cast<uint32_t>(info.size()), 4);
  body += info;
  body += "data";
  put(body, samples * 2, 4);
  for (uint32_t i = 0; i < samples; ++i) put(body, (i * 37) & 0xFFFF, 2);
  std::string out = "RIFF";
  put(out, static_cast<uint32_t>(body.size()), 4);
  return out + body;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string mode = self.substr(self.rfind('-') + 1);
  {
    std::ofstream log(self + ".args", std::ios::trunc);
    for (int i = 1; i < argc; ++i) log << argv[i] << "\n";
    char target[256] = {};
    ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    log << "stdin=" << (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("closed")) << "\n";
  }
  if (argc < 2) return 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-i") continue;
    std::ifstream input(argv[i + 1], std::ios::binary);
    if (!input) return 1;
    char block[65536];
    while (input.read(block, sizeof block)) {
    }
  }
  const std::string out = argv[argc - 1];
  {
    auto claim = qv::claim_unwritten(out);
    std::ofstream(self + ".output", std::ios::trunc) << (!claim ? "missing" : *claim ? "free" : "held");
  }
  if (mode == "ok") {
    std::ofstream(out, std::ios::binary | std::ios::trunc) << wav_with_list(24000);
    return 0;
  }
  if (mode == "noout") return 0;
  if (mode == "garbage") {
    std::ofstream(out, std::ios::binary | std::ios::trunc) << "this is no WAV file";
    return 0;
  }
  std::ofstream(out, std::ios::binary | std::ios::trunc) << "RIFF";
  return 1;
}
