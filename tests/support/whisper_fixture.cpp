#include "tests/support/whisper_fixture.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "common/recording_format.h"
#include "common/wav_writer.h"

namespace qv::test {

namespace {

// One voice: its pitch, where its syllables fall, and how its formants wander.
struct Voice {
  double pitch;           // Hz, around which it moves
  double offset;          // s, of its syllables
  double f1_seed, f2_seed;
};

// The voice's sample at time `t`; `phase` carries its buzz on from the last sample.
double speech_sample(const Voice& v, double t, double& phase) {
  const double rate = kRecordingSampleRate;
  // Four syllables a second: a raised-cosine envelope over 200 ms, then 50 ms of silence.
  const double at = t + v.offset;
  const double in_syllable = std::fmod(at, 0.25);
  const double envelope = in_syllable < 0.2 ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * in_syllable / 0.2) : 0.0;
  const double pitch = v.pitch + 20 * std::sin(2 * std::numbers::pi * 0.7 * t);
  phase += 2 * std::numbers::pi * pitch / rate;
  // Formants that wander between vowels, syllable by syllable.
  const double syllable = std::floor(at / 0.25);
  const double f1 = 500 + 250 * std::sin(syllable * v.f1_seed);
  const double f2 = 1500 + 600 * std::sin(syllable * v.f2_seed);
  double s = 0;
  for (int k = 1; k * pitch < 4000; ++k) {
    const double f = k * pitch;
    const double gain = std::exp(-std::pow((f - f1) / 150, 2)) + 0.6 * std::exp(-std::pow((f - f2) / 200, 2)) + 0.02;
    s += gain * std::sin(k * phase);
  }
  return 0.2 * envelope * s;
}

}  // namespace

void write_speech_like_wav(const std::filesystem::path& path, double seconds, uint16_t channels) {
  const Voice voices[] = {{120, 0, 1.7, 2.3}, {210, 0.11, 2.9, 1.3}};
  if (channels < 1 || channels > 2) throw std::invalid_argument("one or two channels");
  auto wav = WavWriter::create(path, channels);
  if (!wav) throw std::runtime_error(wav.error());
  const double rate = kRecordingSampleRate;
  const auto frames = static_cast<uint64_t>(seconds * rate);
  double phases[2] = {0, 0};
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (uint16_t c = 0; c < channels; ++c) {
      const double s = speech_sample(voices[c], t, phases[c]);
      if (auto r = wav->write_sample(sample_to_i16(static_cast<float>(s))); !r) throw std::runtime_error(r.error());
    }
  }
  if (auto r = wav->finish(); !r) throw std::runtime_error(r.error());
}

}  // namespace qv::test
