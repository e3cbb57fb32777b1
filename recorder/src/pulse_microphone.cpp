/*
 * Implements CaptureLibrary on PulseAudio. PulseCaptureLibrary connects once, at first use, to a
 * threaded main loop and context, and shares that connection with the stream it builds, so the
 * connection lives as long as either holds it. The device, config and stream calls each make their
 * requests under the loop lock. The config call stores the source's channel map, which
 * build_input_stream reuses while the channel count matches. PulseInputStream then works on the
 * loop's thread, turning readable fragments into data callbacks and stream or context failures
 * into a single error callback.
 */
#include "pulse_microphone.h"

#include <atomic>
#include <vector>

#include <pulse/def.h>
#include <pulse/error.h>

#include "platform/pulse/context.h"
#include "platform/pulse/main_loop.h"
#include "platform/pulse/record_stream.h"

namespace qv::recorder {

using pulse::PulseError;

namespace {

constexpr const char* kDeviceGone = "The requested device is no longer available. For example, it has been unplugged.";

// Both codes mean the source has vanished; they get the unplugged text instead of the server's
// own.
bool device_gone(int code) { return code == PA_ERR_KILLED || code == PA_ERR_NOENTITY; }

std::string device_name(const pulse::SourceInfo& s) { return s.description.empty() ? s.name : s.description; }

// Maps the formats mic_format_of returns back to PulseAudio's native-endian codes; any other
// format is asked for as float32.
pa_sample_format_t pa_format_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::i16: return PA_SAMPLE_S16NE;
    case SampleFormat::i32: return PA_SAMPLE_S32NE;
    case SampleFormat::u8: return PA_SAMPLE_U8;
    default: return PA_SAMPLE_FLOAT32NE;
  }
}

// Bytes per sample, which turn a fragment's byte count into a sample count: 4096 bytes of i16 are
// 2048 samples.
std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8: case SampleFormat::u8: return 1;
    case SampleFormat::i16: case SampleFormat::u16: return 2;
    case SampleFormat::i32: case SampleFormat::u32: case SampleFormat::f32: return 4;
    default: return 8;
  }
}

}  // namespace

// One threaded main loop with its context, shared by the library and the stream built on it;
// the last owner ends the loop's thread.
struct PulseCaptureLibrary::Connection {
  std::unique_ptr<pulse::ThreadedLoop> loop;
  std::unique_ptr<pulse::Context> ctx;
  // The context is released under the loop lock, and the lock's scope ends before the loop it
  // locks is destroyed.
  ~Connection() {
    if (ctx) {
      pulse::LoopLock lock(*loop);
      ctx.reset();
    }
    loop.reset();
  }
};

namespace {

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseCaptureLibrary::Connection> conn, DataCallback data, ErrorCallback error,
                   std::size_t sample_size, std::chrono::milliseconds timeout)
      : conn_(std::move(conn)), data_(std::move(data)), error_(std::move(error)), sample_size_(sample_size),
        timeout_(timeout) {}

  // Lock held.
  std::expected<void, PulseError> connect(const std::string& device, const pa_sample_spec& layout,
                                          const pa_channel_map* map) {
    // The callbacks capture this; the destructor, under the loop lock, removes the context
    // callback and releases the stream, so none of them runs after it.
    auto s = pulse::RecordStream::create(*conn_->ctx, "Microphone", layout, map);
    if (!s) return std::unexpected(s.error());
    stream_ = std::move(*s);
    stream_->on_readable([this] { deliver(); });
    stream_->on_state_change([this](pa_stream_state_t st) {
      if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) report(stream_->last_error());
    });
    conn_->ctx->on_state_change([this](pa_context_state_t st) {
      if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) report(conn_->ctx->last_error());
    });
    // ready_ is set only after a successful connect, so a failure while connecting reaches the
    // caller as this result and not through the error callback.
    auto r = stream_->connect(device, std::chrono::milliseconds(10), timeout_);
    if (r) ready_ = true;
    return r;
  }

  std::expected<void, std::string> play() override {
    pulse::LoopLock lock(*conn_->loop);
    // Uncorking starts delivery; any failure gets the fixed play text, not the server's.
    if (auto r = stream_->set_corked(false, timeout_); !r) return std::unexpected(std::string(kMicPlayErrorText));
    return {};
  }

  ~PulseInputStream() override {
    pulse::LoopLock lock(*conn_->loop);
    closing_ = true;
    // The context callback is cleared here because the context lives on while another owner shares
    // the connection.
    conn_->ctx->on_state_change(nullptr);
    stream_.reset();
  }

 private:
  // On the loop's thread: every fragment waiting becomes one buffer for the data callback.
  void deliver() {
    for (;;) {
      auto f = stream_->peek();
      // The drain ends when peek fails or shows nothing more.
      if (!f || f->bytes == 0) return;
      try {
        if (f->data) {
          // The count is in samples, not frames; buffer_to_mono groups them by channel count.
          data_(f->data, f->bytes / sample_size_);
        } else {
          // A hole: audio the server lost, delivered as silence of its length.
          zeros_.assign(f->bytes, 0);
          data_(zeros_.data(), f->bytes / sample_size_);
        }
      } catch (...) {
        // Out of memory for one chunk: that chunk is lost, like one the full channel drops.
      }
      // Each fragment is dropped after its callback, even when the callback threw, so the drain
      // moves on to the next one.
      stream_->drop();
    }
  }

  // On the loop's thread: a failure of an open stream that we did not cause. Reported once;
  // failures before the stream was ready are the opener's to report.
  void report(const PulseError& e) {
    // closing_ ignores failures that come from the destructor; reported_ keeps a stream failure
    // and a context failure of one loss down to one message.
    if (closing_ || !ready_ || reported_) return;
    reported_ = true;
    error_(mic_stream_error_text(e));
  }

  std::shared_ptr<PulseCaptureLibrary::Connection> conn_;
  std::unique_ptr<pulse::RecordStream> stream_;
  DataCallback data_;
  ErrorCallback error_;
  std::size_t sample_size_;
  std::chrono::milliseconds timeout_;
  std::vector<unsigned char> zeros_;
  bool ready_ = false;
  bool closing_ = false;
  bool reported_ = false;
};

}  // namespace

std::string mic_backend_text(const PulseError& e) { return "A backend-specific error has occurred: " + e.text; }

std::string mic_config_error_text(const PulseError& e) {
  return device_gone(e.code) ? kDeviceGone : mic_backend_text(e);
}

std::string mic_build_error_text(const PulseError& e) {
  if (device_gone(e.code)) return kDeviceGone;
  if (e.code == PA_ERR_NOTSUPPORTED) return "The requested stream configuration is not supported by the device.";
  if (e.code == PA_ERR_INVALID) return "The requested device does not support this capability (invalid argument)";
  return mic_backend_text(e);
}

std::string mic_stream_error_text(const PulseError& e) {
  return device_gone(e.code) ? kDeviceGone : mic_backend_text(e);
}

std::vector<InputDevice> input_devices_of(const std::vector<pulse::SourceInfo>& sources) {
  std::vector<InputDevice> out;
  for (const auto& s : sources) {
    // The device id is the source's name, which later requests use; the shown name is the
    // description.
    if (!s.is_monitor) out.push_back(InputDevice{s.name, device_name(s)});
  }
  return out;
}

SampleFormat mic_format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16NE: return SampleFormat::i16;
    case PA_SAMPLE_S32NE: return SampleFormat::i32;
    case PA_SAMPLE_U8: return SampleFormat::u8;
    default: return SampleFormat::f32;
  }
}

PulseCaptureLibrary::PulseCaptureLibrary(std::chrono::milliseconds step_timeout, std::string server, Clock& clock)
    : timeout_(step_timeout), server_(std::move(server)), clock_(clock) {}

PulseCaptureLibrary::~PulseCaptureLibrary() = default;

std::expected<std::shared_ptr<PulseCaptureLibrary::Connection>, PulseError> PulseCaptureLibrary::connection() {
  // The first outcome, success or failure, is kept in conn_, so a failed connection is not retried
  // by later calls on the same library.
  if (conn_) return *conn_;
  auto c = std::make_shared<Connection>();
  c->loop = pulse::ThreadedLoop::start(clock_);
  if (!c->loop) return *(conn_ = std::unexpected(pulse::make_error(PA_ERR_INTERNAL)));
  // The loop's thread is already running, so the context is created and connected under its lock.
  pulse::LoopLock lock(*c->loop);
  c->ctx = pulse::Context::create(*c->loop, "Quenlivar microphone");
  if (!c->ctx) {
    conn_ = std::unexpected(pulse::make_error(PA_ERR_INTERNAL));
  } else if (auto r = c->ctx->connect(server_, timeout_); !r) {
    conn_ = std::unexpected(r.error());
  } else {
    // On failure, c is destroyed on return after lock, which was declared later, so its destructor
    // can take the lock itself.
    conn_ = c;
  }
  return *conn_;
}

std::optional<InputDevice> PulseCaptureLibrary::default_input_device() {
  auto c = connection();
  if (!c) return std::nullopt;
  pulse::LoopLock lock(*(*c)->loop);
  auto server = (*c)->ctx->server_info(timeout_);
  // With no server info or an empty default source there is no default device, and
  // open_microphone_with falls back to the device list.
  if (!server || server->default_source.empty()) return std::nullopt;
  auto info = (*c)->ctx->source_info(server->default_source, timeout_);
  // A monitor as the default source is refused here as well, before any name check.
  if (!info || info->is_monitor) return std::nullopt;
  return InputDevice{info->name, device_name(*info)};
}

std::expected<std::vector<InputDevice>, std::string> PulseCaptureLibrary::input_devices() {
  auto c = connection();
  if (!c) return std::unexpected(mic_backend_text(c.error()));
  pulse::LoopLock lock(*(*c)->loop);
  auto all = (*c)->ctx->sources(timeout_);
  if (!all) return std::unexpected(mic_backend_text(all.error()));
  return input_devices_of(*all);
}

std::expected<InputConfig, std::string> PulseCaptureLibrary::default_input_config(const InputDevice& d) {
  auto c = connection();
  if (!c) return std::unexpected(mic_config_error_text(c.error()));
  pulse::LoopLock lock(*(*c)->loop);
  auto info = (*c)->ctx->source_info(d.id, timeout_);
  if (!info) return std::unexpected(mic_config_error_text(info.error()));
  // Stored per device id for build_input_stream; reading the same device again overwrites the
  // entry.
  maps_[d.id] = info->map;
  return InputConfig{info->layout.channels, info->layout.rate, mic_format_of(info->layout.format)};
}

std::expected<std::unique_ptr<InputStream>, std::string> PulseCaptureLibrary::build_input_stream(
    const InputDevice& d, const InputConfig& config, DataCallback data, ErrorCallback error) {
  auto c = connection();
  if (!c) return std::unexpected(mic_build_error_text(c.error()));
  // The stream takes its own share of the connection, which keeps the loop running after this
  // library is gone.
  auto stream = std::make_unique<PulseInputStream>(*c, std::move(data), std::move(error),
                                                   sample_bytes(config.format), timeout_);
  pa_sample_spec layout{pa_format_of(config.format), config.rate,
                      static_cast<uint8_t>(config.channels == 0 ? 1 : config.channels)};
  const pa_channel_map* map = nullptr;
  // The stored map is passed only when its channel count equals the layout's; otherwise no map is
  // passed.
  if (auto it = maps_.find(d.id); it != maps_.end() && it->second.channels == layout.channels) map = &it->second;
  {
    pulse::LoopLock lock(*(*c)->loop);
    // On failure the lock goes before the stream, whose destructor takes it itself.
    if (auto r = stream->connect(d.id, layout, map); !r) return std::unexpected(mic_build_error_text(r.error()));
  }
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace qv::recorder
