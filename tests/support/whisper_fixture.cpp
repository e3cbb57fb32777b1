#include "tests/support/whisper_fixture.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "common/recording_format.h"
#include "common/wav_writer.h"

namespace qv::test {

void write_speech_like_wav(const std::filesystem::path& path, double seconds) {
  auto wav = WavWriter::create(path, 1);
  if (!wav) throw std::runtime_error(wav.error());
  const double rate = kRecordingSampleRate;
  const auto frames = static_cast<uint64_t>(seconds * rate);
  double phase = 0;
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Four syllables a second: a raised-cosine envelope over 200 ms, then 50 ms of silence.
    const double in_syllable = std::fmod(t, 0.25);
    const double envelope = in_syllable < 0.2 ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * in_syllable / 0.2) : 0.0;
    const double pitch = 120 + 20 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * pitch / rate;
    // Formants that wander between vowels, syllable by syllable.
    const double syllable = std::floor(t / 0.25);
    const double f1 = 500 + 250 * std::sin(syllable * 1.7);
    const double f2 = 1500 + 600 * std::sin(syllable * 2.3);
    double s = 0;
    for (int k = 1; k * pitch < 4000; ++k) {
      const double f = k * pitch;
      const double gain = std::exp(-std::pow((f - f1) / 150, 2)) + 0.6 * std::exp(-std::pow((f - f2) / 200, 2)) + 0.02;
      s += gain * std::sin(k * phase);
    }
    if (auto r = wav->write_sample(sample_to_i16(static_cast<float>(0.2 * envelope * s))); !r) {
      throw std::runtime_error(r.error());
    }
  }
  if (auto r = wav->finish(); !r) throw std::runtime_error(r.error());
}

}  // namespace qv::test
