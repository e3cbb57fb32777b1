/*
 * Supplies the recorder's AudioBackend over PulseAudio. open_microphone joins a bounded chunk
 * channel and a shared SourceFlags into a MicrophoneSink, and lets open_microphone_with choose the
 * device on a PulseCaptureLibrary. It then packs the playing stream and the channel's receiving
 * end into a CaptureSource. capture_loopback instead runs run_loopback on the calling thread,
 * pushing into the sender it was handed.
 */
#include "pulse_backend.h"

#include "loopback.h"
#include "microphone.h"
#include "pulse_microphone.h"

namespace qv::recorder {
namespace {

// Holding it keeps the microphone's stream (and its loop thread) alive.
class MicrophoneStream final : public CaptureStream {
 public:
  explicit MicrophoneStream(std::unique_ptr<InputStream> s) : stream_(std::move(s)) {}

 private:
  std::unique_ptr<InputStream> stream_;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(PulseBackendOptions o) : options_(std::move(o)) {}

  std::expected<CaptureSource, std::string> open_microphone() override {
    auto [sender, receiver] = make_channel<Chunk>(kCaptureChannelChunks);
    auto flags = std::make_shared<SourceFlags>();
    MicrophoneSink sink{
        // Never waits: a full channel or a closed receiver drops the chunk.
        [tx = std::move(sender)](std::vector<float>&& chunk) mutable { tx.try_send(std::move(chunk)); },
        [flags](std::string text) { flags->fail(std::move(text)); }};
    // The library goes out of scope at return; the built stream keeps the connection and its loop
    // alive through its own shared owner.
    PulseCaptureLibrary lib(options_.step_timeout, options_.server, *options_.clock);
    auto opened = open_microphone_with(lib, std::move(sink));
    // The error text is already the whole sentence for the session and passes through unchanged;
    // the receiver and flags are dropped with it.
    if (!opened) return std::unexpected(opened.error());
    CaptureSource source;
    source.kind = Source::mic;
    source.input_rate = opened->input_rate;
    source.receiver = std::move(receiver);
    source.flags = std::move(flags);
    source.stream = std::make_unique<MicrophoneStream>(std::move(opened->stream));
    return source;
  }

  void capture_loopback(Sender<Chunk> sender, std::shared_ptr<SourceFlags> flags) override {
    // What the thread delivers is always at this rate: the server converts for us.
    flags->rate.store(kLoopbackRate);
    LoopbackIo io{[tx = std::move(sender)](std::vector<float>&& chunk) mutable { tx.try_send(std::move(chunk)); },
                  &flags->stop, [flags](std::string text) { flags->fail(std::move(text)); }};
    run_loopback(std::move(io), LoopbackOptions{options_.step_timeout, std::chrono::milliseconds(5), options_.server,
                                                options_.clock});
  }

 private:
  PulseBackendOptions options_;
};

}  // namespace

std::shared_ptr<AudioBackend> pulse_audio_backend(PulseBackendOptions options) {
  return std::make_shared<PulseBackend>(std::move(options));
}

}  // namespace qv::recorder
