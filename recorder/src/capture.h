#pragma once
// Capture sources as the recording session sees them: chunks of mono float samples at the
// source's rate, arriving through a bounded channel, plus shared `lost`/`stop` flags and a
// failure text. Where the audio comes from (test tone, microphone, system-audio loopback) is
// hidden behind AudioBackend, so the session never touches an audio library.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/clock.h"
#include "common/guarded.h"
#include "common/recorder_protocol.h"
#include "common/recording_format.h"

namespace qv::recorder {

using rec::EventOutput;
using rec::Source;

// Mono 32-bit float samples at the source's rate, nominally in [-1, 1].
using Chunk = std::vector<float>;

inline constexpr size_t kToneChannelChunks = 48;
inline constexpr size_t kCaptureChannelChunks = 64;
inline constexpr uint32_t kLoopbackDefaultRate = 48000;

// What a source and the session share besides the channel. Owned by shared_ptr: a system-audio
// thread that failed to open is left to end by itself and may outlive the session.
struct SourceFlags {
  std::atomic<bool> lost{false};
  std::atomic<bool> stop{false};
  // The loopback thread may report the real rate of what it delivers; 0 means 48000.
  std::atomic<uint32_t> rate{0};

  // Marks the source lost, then stores the reason (a reader in between sees an empty text and
  // uses its own fallback sentence), then wakes wait_failed().
  void fail(std::string text) {
    lost.store(true);
    {
      auto g = message_.lock();  // taken even when broken
      *g = std::move(text);
    }
    std::lock_guard<std::mutex> g(failed_mutex_);
    failed_ = true;
    failed_cv_.notify_all();
  }
  std::string message() {
    auto g = message_.lock();
    return *g;
  }
  // Waits until fail() has stored its text or `clock` reaches `deadline`; whether it has.
  bool wait_failed(Clock::SteadyTime deadline, Clock& clock = real_clock()) {
    std::unique_lock<std::mutex> g(failed_mutex_);
    return clock.wait_until(g, failed_cv_, deadline, [this] { return failed_; });
  }

 private:
  Guarded<std::string> message_;
  std::mutex failed_mutex_;
  std::condition_variable failed_cv_;
  bool failed_ = false;
};

// A stream owned by an audio library (the microphone's): holding it keeps capture going,
// destroying it stops capture and ends the library's capture thread.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

// One opened source of a recording.
struct CaptureSource {
  Source kind = Source::mic;
  uint32_t input_rate = kRecordingSampleRate;
  Receiver<Chunk> receiver;
  std::shared_ptr<SourceFlags> flags = std::make_shared<SourceFlags>();
  std::thread thread;                     // tone and loopback sources
  std::unique_ptr<CaptureStream> stream;  // microphone

  CaptureSource() = default;
  CaptureSource(CaptureSource&&) noexcept = default;
  CaptureSource& operator=(CaptureSource&& o) noexcept {
    if (this != &o) {
      teardown();
      kind = o.kind;
      input_rate = o.input_rate;
      receiver = std::move(o.receiver);
      flags = std::move(o.flags);
      thread = std::move(o.thread);
      stream = std::move(o.stream);
    }
    return *this;
  }
  ~CaptureSource() { teardown(); }

  // Stop flag, then close the receiver (a thread blocked on a full channel wakes up), then join,
  // then release the stream.
  void teardown() {
    if (flags) flags->stop.store(true);
    receiver.close();
    if (thread.joinable()) thread.join();
    stream.reset();
  }
};

// Where real audio comes from. The program's backend lives for the whole process.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Opens the default microphone; the stream already runs when this returns. The error is one
  // complete sentence ("No microphone was found." and the like).
  virtual std::expected<CaptureSource, std::string> open_microphone() = 0;

  // Body of a system-audio capture thread: offers chunks of what the computer plays to `sender`
  // without ever waiting, until `flags->stop`. A failure ends it with flags->fail(text); the
  // session tells an open failure from a later loss by looking at `lost` after 250 ms.
  virtual void capture_loopback(Sender<Chunk> sender, std::shared_ptr<SourceFlags> flags) = 0;
};

// The backend of this build (PulseAudio when it is built in).
std::shared_ptr<AudioBackend> default_audio_backend();

// A backend with no devices at all: the microphone is "No microphone was found." and system
// audio "No playback device was found for system audio.".
std::shared_ptr<AudioBackend> no_device_backend();

// ---- Test tone ----------------------------------------------------------------------------------

inline constexpr size_t kToneChunkSamples = 320;
inline constexpr float kToneAmplitude = 0.2f;

// "1", "true" or "TRUE" only; read anew at every use.
bool test_tone_enabled();
bool test_tone_fast();

// Thread body: 320-sample chunks of a 0.2-amplitude sine at 16000 Hz, one every 20 ms of `clock`
// (fast: as fast as the channel takes them), until `stop` is set or the receiver is gone.
void generate_tone(Sender<Chunk> sender, std::shared_ptr<SourceFlags> flags, float freq, bool fast,
                   Clock& clock = real_clock());

}  // namespace qv::recorder
