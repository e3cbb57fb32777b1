#pragma once
// Audio files for the import tests: WAVs built byte by byte (wav_builder.h), other formats made by
// the ffmpeg program at test time, and a reader for the 16 kHz mono WAVs the conversion writes.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace qv::test {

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

// The fake ffmpeg program linked into `dir` under the name that picks its behaviour ("ok",
// "noout", "garbage", "fail"); it logs its arguments to "<link>.args".
inline std::filesystem::path fake_ffmpeg(const std::filesystem::path& dir, const std::string& mode) {
  auto link = dir / ("ffmpeg-" + mode);
  std::filesystem::create_symlink(fakes_dir() / "fake_ffmpeg", link);
  return link;
}

}  // namespace qv::test
