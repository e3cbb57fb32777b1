/*
 * Captures what the default playback device plays, through its monitor source, on a thread that
 * polls a PulseAudio loop of its own, and turns each packet into a mono float chunk. capture opens
 * loop, context, server, sink, stream and flow in that order, then repeats dispatch, peek, convert
 * and drop. Each step returns nullopt when stop cut its wait short and a sentence otherwise.
 * run_loopback releases io.send before it hands any failure to io.fail.
 */
#include "loopback.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <pulse/def.h>
#include <pulse/error.h>

#include "platform/pulse/context.h"
#include "platform/pulse/main_loop.h"
#include "platform/pulse/record_stream.h"

namespace qv::recorder {

namespace {

// Reads each sample through memcpy, so no alignment of `data` is assumed, and averages the
// channels of each frame: a stereo float frame of 0.5 and -0.1 gives 0.2.
template <class T, class Convert>
std::vector<float> mix_down(const void* data, std::size_t frames, unsigned channels, Convert convert) {
  std::vector<float> out;
  out.reserve(frames);
  const float divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) {
      T x;
      std::memcpy(&x, static_cast<const unsigned char*>(data) + (f * channels + c) * sizeof(T), sizeof(T));
      sum += convert(x);
    }
    out.push_back(sum / divisor);
  }
  return out;
}

using pulse::PulseError;

std::string with(const char* prefix, const PulseError& e) {
  return prefix + capture_error_text(static_cast<uint32_t>(e.code), e.text);
}

// These two codes are read as the device having gone away, which loop_failure reports with a
// sentence of its own.
bool device_gone(int code) { return code == PA_ERR_KILLED || code == PA_ERR_NOENTITY; }

std::string loop_failure(const PulseError& e) {
  if (device_gone(e.code)) return "The playback device was disconnected.";
  return with("Audio capture stopped: ", e);
}

// Opens and captures until stop (nullopt) or a failure (its text). Every PulseAudio object lives
// in this function, so all are released when it returns.
std::optional<std::string> capture(LoopbackIo& io, const LoopbackOptions& options) {
  const std::atomic<bool>& stop = *io.stop;
  const auto t = options.step_timeout;

  // Our own main loop and context.
  Clock& clock = *options.clock;
  auto loop = pulse::PollLoop::create(clock);
  std::unique_ptr<pulse::Context> ctx;
  if (loop) ctx = pulse::Context::create(*loop, "Quenlivar system audio");
  // Reached when either the loop or the context could not be made; with no PulseError at hand,
  // code 0 and error_text(0) are used.
  if (!ctx) return "Couldn't initialize Windows audio: " + capture_error_text(0, pulse::error_text(0));

  // The server. No server fails at once (no autospawn).
  if (auto r = ctx->connect(options.server, t, &stop); !r) {
    // A wait cut short by stop is not a failure: the thread ends quietly and fail is never called.
    if (stop) return std::nullopt;
    return with("Couldn't list Windows audio devices: ", r.error());
  }

  // The default playback device.
  auto server = ctx->server_info(t, &stop);
  if (!server && stop) return std::nullopt;
  if (!server || server->default_sink.empty()) return "No playback device was found for system audio.";
  auto sink = ctx->sink_info(server->default_sink, t, &stop);
  if (!sink && stop) return std::nullopt;
  if (!sink) return "No playback device was found for system audio.";

  // Its monitor, which hears what the device plays.
  if (sink->monitor_source.empty()) return with("Couldn't open the audio device: ", pulse::make_error(PA_ERR_NOENTITY));

  // Its channel layout.
  if (sink->layout.channels == 0 || !pa_channel_map_valid(&sink->map) || sink->map.channels != sink->layout.channels) {
    // The stream below is built from both the channel count and the map, so the two must agree.
    return with("Couldn't read the device format: ", pulse::make_error(PA_ERR_INVALID));
  }

  // The stream: float32 at 48000 Hz whatever the device runs at, with the device's layout.
  pa_sample_spec layout{PA_SAMPLE_FLOAT32NE, kLoopbackRate, sink->layout.channels};
  auto stream = pulse::RecordStream::create(*ctx, "System audio", layout, &sink->map);
  if (!stream) return with("Couldn't start WASAPI capture: ", stream.error());
  if (auto r = (*stream)->connect(sink->monitor_source, std::chrono::milliseconds(10), t, &stop); !r) {
    if (stop) return std::nullopt;
    return with("Couldn't start WASAPI capture: ", r.error());
  }

  // Start the flow.
  if (auto r = (*stream)->set_corked(false, t, &stop); !r) {
    if (stop) return std::nullopt;
    return with("Couldn't start WASAPI capture: ", r.error());
  }

  // The format is the one requested, so packet_sample_of gives f32; frame_bytes is channels times
  // 4, for example 8 for stereo.
  const PacketFormat format{packet_sample_of(layout.format), layout.channels};
  const std::size_t frame_bytes = pa_frame_size(&layout);
  for (;;) {
    if (stop) return std::nullopt;
    // Pending loop events are dispatched on every pass before the stream is looked at; a failed
    // dispatch has no PulseError of its own, so an internal-error code is supplied.
    if (!loop->dispatch_pending()) return with("Audio capture stopped: ", pulse::make_error(PA_ERR_INTERNAL));
    if ((*stream)->failed()) return loop_failure((*stream)->last_error());
    // Nothing to read: sleep idle_sleep on the options' clock rather than spin, then look again.
    if ((*stream)->readable() == 0) {
      clock.sleep_for(options.idle_sleep);
      continue;
    }
    auto fragment = (*stream)->peek();
    if (!fragment) return loop_failure(fragment.error());
    if (fragment->bytes == 0) {
      clock.sleep_for(options.idle_sleep);
      continue;
    }
    // Only whole frames are converted: 20 bytes of stereo float (8 per frame) give 2 frames, and
    // the 4 leftover bytes go with the fragment at drop().
    const std::size_t frames = fragment->bytes / frame_bytes;
    if (frames > 0) {
      // A hole (no data) is audio the server lost: silence of its length.
      auto chunk = packet_to_mono(format, fragment->data, frames, fragment->data == nullptr);
      if (!chunk.empty()) io.send(std::move(chunk));
    }
    (*stream)->drop();
  }
}

}  // namespace

PacketSample packet_sample_of(pa_sample_format_t f) {
  if (f == PA_SAMPLE_FLOAT32NE) return PacketSample::f32;
  if (f == PA_SAMPLE_S16NE) return PacketSample::i16;
  return PacketSample::unsupported;
}

std::vector<float> packet_to_mono(const PacketFormat& format, const void* data, std::size_t frames, bool silent) {
  if (silent) return std::vector<float>(frames, 0.0f);
  // A count of 0 is read as 1, so the divisor is never zero.
  const unsigned channels = format.channels == 0 ? 1u : format.channels;
  switch (format.sample) {
    case PacketSample::f32:
      return mix_down<float>(data, frames, channels, [](float x) { return x; });
    case PacketSample::i16:
      return mix_down<int16_t>(data, frames, channels, [](int16_t x) { return static_cast<float>(x) / 32767.0f; });
    case PacketSample::unsupported:
      break;
  }
  return {};
}

std::string capture_error_text(uint32_t code, std::string_view message) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (!message.empty() && kSpace.find(message.back()) != std::string_view::npos) message.remove_suffix(1);
  char hex[16];
  // Always eight upper-case hex digits, so code 7 with message "T\n" gives "T (0x00000007)"; 16
  // bytes hold the ten characters and the terminator.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  if (message.empty()) return hex;
  return std::string(message) + " (" + hex + ")";
}

void run_loopback(LoopbackIo io, const LoopbackOptions& options) {
  std::optional<std::string> failure;
  try {
    failure = capture(io, options);
  } catch (const std::exception& e) {
    failure = "Audio capture stopped: " + capture_error_text(0, e.what());
  } catch (...) {
    failure = "Audio capture stopped: " + capture_error_text(0, "");
  }
  // The sending end goes before the loss is reported, so the session sees the channel closed
  // after the chunks already queued.
  io.send = nullptr;
  // A stop gives nullopt, so fail is not called; nor is it when no callback was set.
  if (failure && io.fail) io.fail(std::move(*failure));
}

}  // namespace qv::recorder
