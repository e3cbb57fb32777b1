/*
 * Checks WavWriter, which buffers 16-bit PCM into a WAV file it creates at once, and
 * sample_to_i16, which converts floats. Written bytes are read back with little-endian helpers to
 * compare header fields, refresh timing under a ManualClock, the per-frame size cap, the sizes a
 * dropped writer leaves, what finish reports, creation errors, the hold claim_unwritten sees, and
 * a write error on a full device.
 */
#include "common/wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "common/file_lock.h"
#include "tests/support/test_support.h"

using namespace qv;
using qv::test::read_file;
using qv::test::TempDir;

namespace {

// Builds the value from the highest-addressed of the four bytes down, which reads them as
// little-endian.
uint32_t u32_at(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + i]);
  return v;
}
uint16_t u16_at(const std::string& s, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[off]) | (static_cast<unsigned char>(s[off + 1]) << 8));
}

TEST(WavWriter, SampleConversionTable) {
  // Inputs are scaled by 32767 and clamped to ±32767, never -32768. 0.5 gives 16383 and -0.00002
  // gives 0, so the fraction is dropped toward zero, and NaN gives 0.
  const std::pair<float, int16_t> cases[] = {{1.0f, 32767},   {-1.0f, -32767}, {0.5f, 16383},
                                             {-0.00002f, 0},  {1.5f, 32767},   {-1.5f, -32767},
                                             {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0},
                                             {INFINITY, 32767}, {-INFINITY, -32767}};
  for (auto [in, want] : cases) EXPECT_EQ(sample_to_i16(in), want) << in;
}

TEST(WavWriter, WritesHeaderAndSizes) {
  TempDir dir;
  // 10000 samples of 2 bytes each whatever the channel count, so data is 20000 bytes; with two
  // channels that is 5000 frames.
  for (uint16_t ch : {uint16_t{1}, uint16_t{2}}) {
    auto path = dir / ("a" + std::to_string(ch) + ".wav");
    auto w = WavWriter::create(path, ch);
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_TRUE(std::filesystem::exists(path));  // created (or emptied) at once
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(w->write_sample(static_cast<int16_t>(i - 5000)).has_value());
    auto size = w->finish();
    ASSERT_TRUE(size.has_value()) << size.error();
    std::string f = read_file(path);
    EXPECT_EQ(*size, f.size());
    EXPECT_EQ(f.size(), 44u + 20000u);
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(f, 4), 36u + 20000u);
    EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(f, 16), 16u);
    EXPECT_EQ(u16_at(f, 20), 1u);
    EXPECT_EQ(u16_at(f, 22), ch);
    EXPECT_EQ(u32_at(f, 24), 16000u);
    // The byte rate is 16000 frames a second × 2 bytes × channels.
    EXPECT_EQ(u32_at(f, 28), 32000u * ch);
    EXPECT_EQ(u16_at(f, 32), 2u * ch);
    EXPECT_EQ(u16_at(f, 34), 16u);
    EXPECT_EQ(f.substr(36, 4), "data");
    EXPECT_EQ(u32_at(f, 40), 20000u);
    EXPECT_EQ(static_cast<int16_t>(u16_at(f, 44)), -5000);
    EXPECT_EQ(static_cast<int16_t>(u16_at(f, 44 + 2 * 9999)), 4999);
  }
}

TEST(WavWriter, HeaderIsRefreshedWhileRecordingAndFinalFileIsUnchanged) {
  TempDir dir;
  auto write = [&](const std::string& name, bool refresh) {
    ManualClock clock;
    WavOptions opt;  // a refresh every second
    opt.clock = &clock;
    auto w = WavWriter::create(dir / name, 2, opt);
    // Frames of two samples each: at i == 1000, 1001 frames, or 4004 bytes, have been written.
    for (int i = 0; i < 3001; ++i) {
      w->write_sample(static_cast<int16_t>(i));
      w->write_sample(static_cast<int16_t>(-i));
      if (refresh && i == 1000) {
        clock.advance(std::chrono::milliseconds(999));
        ASSERT_TRUE(w->refresh_if_due().has_value());
        EXPECT_EQ(read_file(dir / name), "");  // not due: everything is still in the buffer
        clock.advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(w->refresh_if_due().has_value());
        std::string mid = read_file(dir / name);  // a reader now sees a valid file
        EXPECT_EQ(mid.size(), 44u + 4u * 1001u);
        EXPECT_EQ(u32_at(mid, 40), 4u * 1001u);
        EXPECT_EQ(u32_at(mid, 4), 36u + 4u * 1001u);
      }
    }
    ASSERT_TRUE(w->finish().has_value());
  };
  write("plain.wav", false);
  write("refreshed.wav", true);
  // Refreshing mid-recording must leave the finished file byte-identical to one written without
  // it.
  EXPECT_EQ(read_file(dir / "plain.wav"), read_file(dir / "refreshed.wav"));
}

TEST(WavWriter, AbandonedWriterLeavesValidSizes) {
  TempDir dir;
  {
    auto w = WavWriter::create(dir / "a.wav", 1);
    for (int i = 0; i < 100; ++i) w->write_sample(1);
  }  // dropped without finish
  std::string f = read_file(dir / "a.wav");
  // 100 mono samples give 44 header bytes plus 200 of data, and the data size is filled in
  // although finish was never called.
  EXPECT_EQ(f.size(), 244u);
  EXPECT_EQ(u32_at(f, 40), 200u);
}

TEST(WavWriter, SizeLimitRefusesWholeFrames) {
  TempDir dir;
  WavOptions opt;
  opt.max_data_bytes = 10;  // two stereo frames and a half
  auto w = WavWriter::create(dir / "a.wav", 2, opt);
  int frames = 0;
  // frame_fits asks for room for a whole 4-byte frame. After 8 bytes the 2 left are not enough, so
  // the loop stops at 2 frames, a lone extra sample is refused as well, and finish reports 44 + 8
  // = 52.
  while (w->frame_fits()) {
    ASSERT_TRUE(w->write_sample(1).has_value());
    ASSERT_TRUE(w->write_sample(2).has_value());
    ++frames;
  }
  EXPECT_EQ(frames, 2);
  EXPECT_FALSE(w->write_sample(3).has_value());
  EXPECT_EQ(w->finish(), 52u);
}

TEST(WavWriter, FinishReportsTheSizeTheFileSystemGivesAfterClosing) {
  TempDir dir;
  auto w = WavWriter::create(dir / "a.wav", 1);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->write_sample(1).has_value());
  std::filesystem::remove(dir / "a.wav");  // gone before the end: its size cannot be read
  // finish takes the size from the file system after closing; with the file removed that read
  // fails and 0 is reported instead of an error.
  EXPECT_EQ(w->finish(), 0u);
}

TEST(WavWriter, CreationErrors) {
  TempDir dir;
  auto missing = WavWriter::create(dir / "no" / "a.wav", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  std::string nul_path = (dir / "a").string() + std::string(1, '\0') + "b.wav";
  auto nul = WavWriter::create(nul_path, 1);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
  // The NUL byte is caught before anything is created, so no file named after the part before it
  // appears.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

// Start-up in another program on the same data folder leaves a recording alone while its writer
// has it open, and finds it as a crash left it once the writer is gone.
TEST(WavWriter, HoldsItsFileFromCreationToClose) {
  TempDir dir;
  // held is true when claim_unwritten succeeds but reports false, as it does while a writer has
  // the file open; after finish or destruction the same call reports true.
  auto held = [](const std::filesystem::path& p) {
    auto claim = claim_unwritten(p);
    EXPECT_TRUE(claim) << claim.error();
    return claim && !*claim;
  };
  for (bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "abandoned");
    const auto path = dir / (finished ? "finished.wav" : "abandoned.wav");
    auto created = WavWriter::create(path, 1);
    ASSERT_TRUE(created.has_value()) << created.error();
    std::optional<WavWriter> w(std::move(*created));
    EXPECT_TRUE(held(path));
    ASSERT_TRUE(w->write_sample(5));
    EXPECT_TRUE(held(path));
    if (finished) {
      ASSERT_TRUE(w->finish());
    } else {
      w.reset();
    }
    EXPECT_FALSE(held(path));
  }
}

TEST(WavWriter, FullDiskIsReportedAtTheFirstFlush) {
  // Writes to /dev/full are buffered, so the first failure shows only when the buffer is flushed.
  // More than 8000 data bytes, over 4000 mono samples, are accepted before the error.
  auto w = WavWriter::create("/dev/full", 1);
  ASSERT_TRUE(w.has_value()) << w.error();
  std::string err;
  for (int i = 0; i < 5000 && err.empty(); ++i) {
    auto r = w->write_sample(1);
    if (!r) err = r.error();
  }
  EXPECT_EQ(err, "No space left on device (os error 28)");
  EXPECT_GT(w->data_bytes(), 8000u);  // nothing failed before the buffer filled
}

}  // namespace
