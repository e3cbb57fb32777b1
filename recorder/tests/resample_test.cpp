/*
 * Tests the rate converter and the frame mixer the recorder uses. Resampler turns an input rate
 * into 16 kHz by linear interpolation, appends to the caller's output vector, and keeps its
 * position between process calls, so the checks compare against the exact float expression it
 * computes and against a single-batch run. next_frame takes one sample from each active queue per
 * call, waits until a queue holds more than the threshold, and fills the mic channel, the system
 * channel and a mono average.
 */
#include "common/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "mix.h"
#include "wav_read.h"

using namespace qv::recorder;
using qv::Resampler;
using qv::rec::Source;

namespace {

// A fresh converter to 16 kHz fed one batch, so the output holds only this input's samples.
std::vector<float> run(uint32_t in_rate, const std::vector<float>& input) {
  Resampler r(in_rate, 16000);
  std::vector<float> out;
  r.process(input, out);
  return out;
}

// Seed 7 makes the noise the same on every run; values lie in [-1, 1).
std::vector<float> noise(size_t n) {
  std::vector<float> v(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(Resampler, SameRateIsIdentity) {
  auto in = noise(1000);
  auto out = run(16000, in);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Interpolation at pos 1.0 is last + 1.0f*(x-last): the exact expression the recorder writes.
    float expected = i == 0 ? in[0] : 1.0f * (in[i] - in[i - 1]) + in[i - 1];
    EXPECT_EQ(out[i], expected) << i;
    // Within one unit in the last place of the signal's full scale.
    EXPECT_LE(std::fabs(out[i] - in[i]), std::numeric_limits<float>::epsilon()) << i;
  }
}

// The step is 48000/16000 = 3, so output k sits exactly on input 3k, reached as fraction 1.0 past
// input 3k-1: 48000 inputs give 16000 outputs.
TEST(Resampler, From48kTakesEveryThirdSample) {
  auto in = noise(48000);
  auto out = run(48000, in);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_EQ(out[0], in[0]);
  for (size_t k = 1; k < out.size(); ++k)
    ASSERT_EQ(out[k], 1.0f * (in[3 * k] - in[3 * k - 1]) + in[3 * k - 1]) << k;
}

// The step is 44100/16000 = 2.75625, so output 1 lies between inputs 2 and 3 at fraction 0.75625,
// giving 2.75625 for this ramp.
TEST(Resampler, From44100TheSecondOutputLiesAt2_75625) {
  std::vector<float> in = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  auto out = run(44100, in);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], static_cast<float>(0.75625) * (3.0f - 2.0f) + 2.0f);
  EXPECT_FLOAT_EQ(out[1], 2.75625f);
}

TEST(ResamplerDeathTest, AZeroRateStopsTheProgram) {
  // The threadsafe style re-runs the test binary for each death check instead of forking the
  // current process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Resampler(0, 16000), "");
  EXPECT_DEATH(Resampler(48000, 0), "");
}

TEST(Resampler, StateCarriesAcrossBatches) {
  Resampler r(48000, 16000);
  std::vector<float> out;
  r.process(std::vector<float>{0.5f}, out);
  EXPECT_EQ(out, std::vector<float>{0.5f});
  // Output 0 sat at position 0; the next one is due at position 3, and 0.1 is only position 1.
  r.process(std::vector<float>{0.1f}, out);  // a one-sample batch at 48 kHz gives nothing
  EXPECT_EQ(out.size(), 1u);
  // 0.2 and 0.3 are positions 2 and 3, so 0.3 completes the second output.
  r.process(std::vector<float>{0.2f, 0.3f}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], 1.0f * (0.3f - 0.2f) + 0.2f);

  // Any split into batches gives the same output.
  std::mt19937 rng(3);
  for (uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    auto in = noise(5000);
    auto whole = run(rate, in);
    Resampler split(rate, 16000);
    std::vector<float> parts;
    size_t pos = 0;
    while (pos < in.size()) {
      // The modulo can give 0, so empty batches are mixed in and must change nothing.
      size_t n = std::min<size_t>(in.size() - pos, rng() % 700);
      split.process(std::span(in).subspan(pos, n), parts);
      pos += n;
    }
    EXPECT_EQ(parts, whole) << rate;
  }
}

TEST(Resampler, A1kHzSineAt48kComesOutAt1kHz) {
  std::vector<float> in(48000);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
  auto out = run(48000, in);
  ASSERT_EQ(out.size(), 16000u);
  std::vector<int16_t> pcm;
  for (float x : out) pcm.push_back(qv::sample_to_i16(x));
  EXPECT_NEAR(qv::test::tone_frequency(pcm, 16000), 1000.0, 1.0);
  EXPECT_NEAR(qv::test::peak_of(pcm), 0.5, 0.01);
}

struct Queues {
  std::vector<std::deque<float>> q;
  std::vector<Source> kinds;
  std::vector<size_t> active;
};

Queues make(std::vector<std::pair<Source, std::vector<float>>> sources) {
  Queues out;
  for (auto& [k, v] : sources) {
    out.q.emplace_back(v.begin(), v.end());
    out.kinds.push_back(k);
    out.active.push_back(out.active.size());
  }
  return out;
}

TEST(NextFrame, WaitsForEverySourceUntilTheThreshold) {
  auto q = make({{Source::mic, std::vector<float>(10, 0.5f)}, {Source::system, {}}});
  // Ten samples do not pass 1600, and the empty system queue does not hold the frame back either.
  EXPECT_FALSE(next_frame(q.q, q.kinds, q.active, 1600).has_value());

  q = make({{Source::mic, std::vector<float>(1601, 0.5f)}, {Source::system, {}}});
  auto f = next_frame(q.q, q.kinds, q.active, 1600);
  ASSERT_TRUE(f.has_value());
  // The system queue is empty, so its channel reads 0 and mono is the mic alone.
  EXPECT_EQ(f->mono, 0.5f);
  EXPECT_EQ(f->mic, 0.5f);
  EXPECT_EQ(f->system, 0.0f);
  EXPECT_FALSE(next_frame(q.q, q.kinds, q.active, 1600).has_value());  // 1600 left
  EXPECT_EQ(q.q[0].size(), 1600u);

  q = make({{Source::mic, {0.1f, 0.2f, 0.3f}}, {Source::system, {0.9f}}});
  int frames = 0;
  while (next_frame(q.q, q.kinds, q.active, 0)) ++frames;
  EXPECT_EQ(frames, 3);

  std::vector<size_t> none;
  EXPECT_FALSE(next_frame(q.q, q.kinds, none, 0).has_value());
}

TEST(NextFrame, MixesAveragesAndClamps) {
  auto q = make({{Source::system, {0.25f, 2.0f, std::numeric_limits<float>::quiet_NaN()}},
                 {Source::mic, {0.75f, 2.0f, 0.5f}}});
  auto f = next_frame(q.q, q.kinds, q.active, 0);
  EXPECT_EQ(f->mic, 0.75f);
  EXPECT_EQ(f->system, 0.25f);
  // Mono is the average of the two channels: (0.25 + 0.75) / 2 = 0.5.
  EXPECT_EQ(f->mono, 0.5f);
  f = next_frame(q.q, q.kinds, q.active, 0);
  // 2.0 is clamped to 1.0 in each channel and in mono.
  EXPECT_EQ(f->mic, 1.0f);
  EXPECT_EQ(f->system, 1.0f);
  EXPECT_EQ(f->mono, 1.0f);
  f = next_frame(q.q, q.kinds, q.active, 0);
  // The clamp does not catch NaN, so it reaches both the system channel and mono.
  EXPECT_TRUE(std::isnan(f->system));
  EXPECT_TRUE(std::isnan(f->mono));
  EXPECT_EQ(f->mic, 0.5f);

  // A later source of the same kind wins its channel; only active queues count.
  q = make({{Source::mic, {0.1f}}, {Source::mic, {0.3f}}, {Source::system, {0.8f}}});
  f = next_frame(q.q, q.kinds, q.active, 0);
  EXPECT_EQ(f->mic, 0.3f);
  // Mono averages every active queue, both mic queues included, while the mic channel keeps only
  // the later one.
  EXPECT_EQ(f->mono, (0.1f + 0.3f + 0.8f) / 3.0f);
  q = make({{Source::mic, {0.1f}}, {Source::system, {0.8f}}});
  std::vector<size_t> only_system = {1};
  // Index 1 alone is active, so the mic queue is skipped and its channel reads 0.
  f = next_frame(q.q, q.kinds, only_system, 0);
  EXPECT_EQ(f->mic, 0.0f);
  EXPECT_EQ(f->mono, 0.8f);
}

}  // namespace
