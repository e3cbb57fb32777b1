/*
 * Checks the test-tone source: the two environment switches that turn it on and make it fast, the
 * sine generate_tone sends in chunks over a channel, and how its thread ends. collect runs the
 * generator on its own thread against the real clock and gathers a fixed number of chunks, then
 * closes the receiver so the thread can be joined. The ending test uses a manual clock in wait
 * mode to release the generator's pauses one at a time.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "capture.h"
#include "common/wav_writer.h"
#include "wav_read.h"

using namespace qv;
using namespace qv::recorder;
using namespace std::chrono_literals;

namespace {

TEST(TestTone, SwitchValues) {
  // Only 1, true and TRUE switch on: the match is exact, so mixed case, other words, padding and
  // the empty string all read as off.
  const std::pair<const char*, bool> cases[] = {{"1", true},     {"true", true}, {"TRUE", true}, {"True", false},
                                                {"yes", false},  {"0", false},   {"", false},    {" 1", false}};
  for (auto [value, on] : cases) {
    ::setenv("QUENLIVAR_TEST_TONE", value, 1);
    ::setenv("QUENLIVAR_TEST_TONE_FAST", value, 1);
    EXPECT_EQ(test_tone_enabled(), on) << value;
    EXPECT_EQ(test_tone_fast(), on) << value;
  }
  ::unsetenv("QUENLIVAR_TEST_TONE");
  ::unsetenv("QUENLIVAR_TEST_TONE_FAST");
  EXPECT_FALSE(test_tone_enabled());
  EXPECT_FALSE(test_tone_fast());
}

std::vector<float> collect(float freq, size_t chunks) {
  auto [tx, rx] = make_channel<Chunk>(kToneChannelChunks);
  auto flags = std::make_shared<SourceFlags>();
  // The fourth argument is true here; with false, as in the ending test, the generator pauses 20
  // ms of clock time after each chunk.
  std::thread t(generate_tone, std::move(tx), flags, freq, true, std::ref(real_clock()));
  std::vector<float> out;
  for (size_t i = 0; i < chunks; ++i) {
    auto c = rx.recv();
    EXPECT_TRUE(c.has_value());
    if (!c) break;
    EXPECT_EQ(c->size(), kToneChunkSamples);
    out.insert(out.end(), c->begin(), c->end());
  }
  rx.close();  // the thread waits in a blocking send: closing wakes it
  t.join();
  return out;
}

TEST(TestTone, ContinuousSineAtItsFrequency) {
  for (float freq : {440.0f, 660.0f}) {
    auto s = collect(freq, 50);  // one second
    // 50 chunks of kToneChunkSamples make 16000 samples.
    ASSERT_EQ(s.size(), 16000u);
    EXPECT_EQ(s[0], 0.0f);
    double phase = 0;
    for (size_t i = 0; i < s.size(); ++i) {  // the same values across chunk borders
      // The expected value follows a phase kept in cycles, wrapped with fmod and scaled by 0.2, so
      // every sample must match exactly.
      ASSERT_EQ(s[i], static_cast<float>(std::sin(phase * 2.0 * std::numbers::pi)) * 0.2f) << i;
      phase = std::fmod(phase + freq / 16000.0, 1.0);
    }
    std::vector<int16_t> pcm;
    for (float x : s) pcm.push_back(sample_to_i16(x));
    EXPECT_NEAR(qv::test::tone_frequency(pcm, 16000), freq, 1.0);
    EXPECT_NEAR(qv::test::peak_of(pcm), 0.2, 0.001);
  }
}

TEST(TestTone, EndsOnStopOrAGoneReceiver) {
  {
    auto [tx, rx] = make_channel<Chunk>(kToneChannelChunks);
    auto flags = std::make_shared<SourceFlags>();
    flags->stop = true;
    // stop is set before the first chunk, and the sender goes away on return, so the receiver sees
    // disconnected with nothing queued.
    generate_tone(std::move(tx), flags, 440, true);  // returns at once
    EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
  }
  {
    ManualClock clock(ManualClock::Sleeps::wait);
    const auto t0 = clock.steady_now();
    auto [tx, rx] = make_channel<Chunk>(kToneChannelChunks);
    auto flags = std::make_shared<SourceFlags>();
    std::thread t(generate_tone, std::move(tx), flags, 440, false, std::ref(clock));
    // Each wait shows the thread pausing after a chunk; stop set during the second pause ends the
    // thread once that pause is over.
    ASSERT_TRUE(clock.await_waiting(1, t0 + 20ms));  // a chunk, then its pause
    clock.advance(20ms);
    ASSERT_TRUE(clock.await_waiting(1, t0 + 40ms));
    flags->stop = true;
    clock.advance(20ms);
    t.join();  // at the end of that pause
    size_t chunks = 0;
    while (rx.try_recv()) ++chunks;
    EXPECT_EQ(chunks, 2u);  // real time: one chunk per 20 ms
  }
}

}  // namespace
