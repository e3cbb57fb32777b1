// The time an outside program is given for a recording.
#include "transcribe/run_bound.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(RunBound, AllowancePlusAMultipleOfTheLengthWithoutWrapping) {
  struct Row {
    RunBound bound;
    std::chrono::milliseconds length, allowed;
  } rows[] = {
      {{2min, 10}, 1h, 10h + 2min},
      {{2min, 10}, 0ms, 2min},
      {{0ms, 0}, 1h, 0ms},
      {{100ms, 2}, -5ms, 100ms},
      {{2min, 10}, kLongestRunBound, kLongestRunBound},
      {{kLongestRunBound, 1}, 1ms, kLongestRunBound},
      {{2min, 4'000'000'000u}, 1'000'000h, kLongestRunBound},
  };
  for (const Row& row : rows) EXPECT_EQ(row.bound.for_length(row.length), row.allowed) << row.length.count();
}

TEST(RunBound, TheLengthOfARecording) {
  test::TempDir dir;
  test::WavLayout stereo;
  stereo.channels = 2;
  // Two channels of 24000 frames at 16 kHz: one and a half seconds.
  test::write_file(dir / "a.wav", test::make_wav(stereo, test::pcm16(std::vector<int16_t>(48000, 7))));
  EXPECT_EQ(recording_length(dir / "a.wav"), 1500ms);
  // Not a WAV: as long as its bytes last at 8 kbit/s.
  test::write_file(dir / "a.mp3", std::string(4000, 'x'));
  EXPECT_EQ(recording_length(dir / "a.mp3"), 4s);
  EXPECT_EQ(recording_length(dir / "missing.wav"), 0ms);
}

}  // namespace
}  // namespace qv
