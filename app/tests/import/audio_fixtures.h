#pragma once
// Audio files for the import tests: WAVs built byte by byte, other formats made by the ffmpeg
// program at test time, and a reader for the 16 kHz mono WAVs the conversion writes.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qv::test {

inline void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct WavLayout {
  uint16_t tag = 1;  // 1 PCM, 3 float
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  bool extensible = false;  // WAVE_FORMAT_EXTENSIBLE with `tag` as its sub-format
  bool list_chunk = false;  // a LIST chunk before "data", as the ffmpeg program writes
};

inline std::string make_wav(const WavLayout& w, const std::string& data) {
  std::string fmt;
  const uint16_t block = static_cast<uint16_t>(w.channels * ((w.bits + 7) / 8));
  put16(fmt, w.extensible ? 0xFFFE : w.tag);
  put16(fmt, w.channels);
  put32(fmt, w.rate);
  put32(fmt, w.rate * block);
  put16(fmt, block);
  put16(fmt, w.bits);
  if (w.extensible) {
    put16(fmt, 22);
    put16(fmt, w.bits);
    put32(fmt, 0);
    put16(fmt, w.tag);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVEfmt ";
  put32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt;
  if (w.list_chunk) {
    std::string info = "INFOISFT";
    put32(info, 14);
    info += "Lavf59.27.100";
    info.push_back('\0');
    body += "LIST";
    put32(body, static_cast<uint32_t>(info.size()));
    body += info;
  }
  body += "data";
  put32(body, static_cast<uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

inline std::string pcm16(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) put16(s, static_cast<uint16_t>(v));
  return s;
}
inline std::string pcm24(const std::vector<int32_t>& samples) {
  std::string s;
  for (int32_t v : samples)
    for (int i = 0; i < 3; ++i) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
  return s;
}
inline std::string f32(const std::vector<float>& samples) {
  std::string s;
  for (float v : samples) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(s, bits);
  }
  return s;
}

// The samples of a WAV the conversion wrote, after checking its 44-byte 16 kHz mono header.
inline std::vector<int16_t> read_output(const std::filesystem::path& p) {
  const std::string b = read_file(p);
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
  };
  EXPECT_GE(b.size(), 44u);
  if (b.size() < 44) return {};
  std::string expected_head = "RIFF";
  put32(expected_head, static_cast<uint32_t>(b.size() - 8));
  expected_head += "WAVEfmt ";
  put32(expected_head, 16);
  put16(expected_head, 1);
  put16(expected_head, 1);
  put32(expected_head, 16000);
  put32(expected_head, 32000);
  put16(expected_head, 2);
  put16(expected_head, 16);
  expected_head += "data";
  put32(expected_head, static_cast<uint32_t>(b.size() - 44));
  EXPECT_EQ(b.substr(0, 44), expected_head);
  EXPECT_EQ(u32(40), b.size() - 44);
  std::vector<int16_t> out((b.size() - 44) / 2);
  std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

// Runs the installed ffmpeg program quietly; the test fails when it does.
inline void ffmpeg(std::vector<std::string> args) {
  auto program = find_in_path("ffmpeg");
  ASSERT_TRUE(program) << "ffmpeg is not on PATH";
  SpawnOptions o;
  o.program = *program;
  o.args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = run_and_capture(o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status.success()) << r->err;
}

}  // namespace qv::test
