/*
 * Gives the recorder a backend with no devices and a test-tone source. NoDeviceBackend fails both
 * sources with fixed sentences. generate_tone runs as a capture thread body: it fills fixed-size
 * sine chunks and pushes them into the bounded channel until the stop flag is set or the session
 * has closed its end.
 */
#include "capture.h"

#include <chrono>
#include <cmath>
#include <numbers>

#include "common/env.h"

namespace qv::recorder {
namespace {

class NoDeviceBackend final : public AudioBackend {
 public:
  std::expected<CaptureSource, std::string> open_microphone() override {
    return std::unexpected("No microphone was found.");
  }
  void capture_loopback(Sender<Chunk> sender, std::shared_ptr<SourceFlags> flags) override {
    // Dropping the sender first closes the channel, so the session sees the source end before the
    // loss is reported.
    sender.reset();
    flags->fail("No playback device was found for system audio.");
  }
};

}  // namespace

std::shared_ptr<AudioBackend> no_device_backend() { return std::make_shared<NoDeviceBackend>(); }

bool test_tone_enabled() { return env_flag("QUENLIVAR_TEST_TONE"); }
bool test_tone_fast() { return env_flag("QUENLIVAR_TEST_TONE_FAST"); }

void generate_tone(Sender<Chunk> sender, std::shared_ptr<SourceFlags> flags, float freq, bool fast, Clock& clock) {
  if (flags->stop.load()) return;
  const double step = static_cast<double>(freq) / kRecordingSampleRate;
  double phase = 0.0;
  for (;;) {
    Chunk chunk(kToneChunkSamples);
    for (float& s : chunk) {
      s = static_cast<float>(std::sin(phase * 2.0 * std::numbers::pi)) * kToneAmplitude;
      phase = std::fmod(phase + step, 1.0);
    }
    // Waits for room; fails once the session has closed its end.
    if (!sender.send(std::move(chunk), clock)) return;
    if (!fast) clock.sleep_for(std::chrono::milliseconds(20));
    if (flags->stop.load()) return;
  }
}

}  // namespace qv::recorder
