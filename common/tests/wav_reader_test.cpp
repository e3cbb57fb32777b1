/*
 * Opens hand-built WAV files through WavReader. One table pairs byte-level damage to a valid file
 * with the exact error text open returns. A streaming test checks that read delivers every sample
 * across a skipped odd-sized chunk and across many calls, until it returns 0.
 */
#include "common/wav_reader.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace qv {
namespace {

using test::make_wav;
using test::pcm16;
using test::TempDir;
using test::WavLayout;
using test::write_file;

// Overwrites bytes.size() bytes starting at offset at, so the file keeps its length.
std::string patched(std::string wav, size_t at, std::string bytes) { return wav.replace(at, bytes.size(), bytes); }

// The format chunk lengthened by `extra` bytes (cbSize and what follows it).
std::string with_fmt_extra(std::string wav, const std::string& extra) {
  // Offset 36 lies just past a 16-byte fmt body: 12 bytes of RIFF header, 8 of chunk header, then
  // 16. Only the low byte of the fmt size at 16 and of the RIFF size at 4 is rewritten.
  wav.insert(36, extra);
  wav = patched(wav, 16, std::string(1, static_cast<char>(16 + extra.size())));
  return patched(wav, 4, std::string(1, static_cast<char>(wav[4] + extra.size())));
}

TEST(WavReader, HeaderErrorTable) {
  TempDir dir;
  // Mono 16-bit with two samples, so the data chunk holds 4 bytes. The cases patch fixed header
  // offsets: 20 format tag, 22 channels, 28 byte rate, 34 bits per sample, 40 data size.
  const std::string good = make_wav({}, pcm16({1, 2}));
  WavLayout pcm32;
  pcm32.bits = 32;
  WavLayout float32 = pcm32;
  float32.tag = 3;
  WavLayout extensible;
  extensible.extensible = true;
  const std::pair<std::string, std::string> cases[] = {
      {"", "Failed to read enough bytes."},
      {"RIFF", "Failed to read enough bytes."},
      {good.substr(0, 40), "Failed to read enough bytes."},  // no data chunk
      {patched(good, 0, "RIFX"), "Ill-formed WAVE file: no RIFF tag found"},
      {patched(good, 8, "WAVX"), "Ill-formed WAVE file: no WAVE tag found"},
      {patched(good, 12, "junk"), "Ill-formed WAVE file: missing fmt chunk"},
      {patched(good, 16, std::string("\x0E", 1)), "Ill-formed WAVE file: invalid fmt chunk size"},
      {patched(good, 16, std::string("\x14", 1)), "Ill-formed WAVE file: unexpected fmt chunk size"},
      {patched(good, 22, std::string("\x00", 1)), "Ill-formed WAVE file: file contains zero channels"},
      {patched(good, 28, std::string("\x01", 1)), "Ill-formed WAVE file: inconsistent fmt chunk"},
      {patched(good, 34, std::string("\x00", 1)), "Ill-formed WAVE file: bits per sample is 0"},
      {patched(good, 34, std::string("\x0C", 1)), "Ill-formed WAVE file: bits per sample is not a multiple of 8"},
      {patched(good, 34, std::string("\x18", 1)), "Ill-formed WAVE file: sample bits exceeds size of sample"},
      {with_fmt_extra(make_wav(pcm32, ""), std::string(2, '\0')), "Ill-formed WAVE file: bits per sample is not 8 or 16"},
      {with_fmt_extra(make_wav(float32, ""), std::string("\x01\x00", 2)), "Ill-formed WAVE file: unexpected WAVEFORMATEX size"},
      {patched(make_wav(extensible, ""), 36, std::string("\x00", 1)),
       "Ill-formed WAVE file: unexpected WAVEFORMATEXTENSIBLE size"},
      {patched(good, 20, std::string("\x02", 1)), "The wave format of the file is not supported."},
      {patched(good, 40, std::string("\x03", 1)), "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
  };
  for (const auto& [bytes, error] : cases) {
    write_file(dir / "a.wav", bytes);
    auto r = WavReader::open(dir / "a.wav");
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(WavReader, StreamsEverySampleAcrossChunksAndCalls) {
  TempDir dir;
  WavLayout stereo;
  stereo.channels = 2;
  stereo.list_chunk = true;
  std::vector<int16_t> samples;
  for (int i = 0; i < 40000; ++i) samples.push_back(static_cast<int16_t>(i * 13));
  std::string wav = make_wav(stereo, pcm16(samples));
  // An odd-sized chunk and its padding byte before the data.
  const size_t data_at = wav.find("data");
  // Twelve bytes: a four-byte id, a size of 3, three bytes of content, and one padding byte that
  // keeps the data chunk at an even offset.
  wav.insert(data_at, std::string("odd \x03\x00\x00\x00xyz\x00", 12));
  write_file(dir / "a.wav", wav);

  auto r = WavReader::open(dir / "a.wav");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header().channels, 2);
  // samples counts single values, not frames: 40000 values make 20000 stereo frames.
  EXPECT_EQ(r->header().samples, samples.size());
  // With 40000 values and room for 33333 per call, at least two calls return data before read
  // reports 0.
  std::vector<int16_t> got, buf(33333);
  for (;;) {
    auto n = r->read(buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, samples);
}

}  // namespace
}  // namespace qv
