#pragma once
// System-audio capture: the monitor of the default playback device (sink), read by a capture
// thread of its own that polls its own PulseAudio main loop.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <pulse/sample.h>

#include "common/clock.h"

namespace qv::recorder {

// The sample type of a captured packet, as far as the conversion cares.
enum class PacketSample { f32, i16, unsupported };

struct PacketFormat {
  PacketSample sample = PacketSample::f32;
  uint16_t channels = 1;  // 0 counts as 1
};

// Float samples for 32-bit float, 16-bit for signed 16-bit; nothing else is converted.
PacketSample packet_sample_of(pa_sample_format_t f);

// One packet of `frames` interleaved frames to one mono value per frame (sum / channels).
// `silent` (a hole in the stream) gives `frames` zeros without reading `data`. 16-bit samples
// are divided by 32767 (so -32768 gives -1.0000305). An unsupported type gives an empty chunk.
std::vector<float> packet_to_mono(const PacketFormat& format, const void* data, std::size_t frames, bool silent);

// "{message without trailing white space} (0x%08X)", or the code alone when there is no message.
std::string capture_error_text(uint32_t code, std::string_view message);

// What the capture thread shares with the session.
struct LoopbackIo {
  // Offers a chunk without waiting; dropped when the channel is full or closed.
  std::function<void(std::vector<float>&&)> send;
  const std::atomic<bool>* stop = nullptr;
  // Marks the source lost, then stores the text. Called at most once, after `send` is released.
  std::function<void(std::string)> fail;
};

struct LoopbackOptions {
  std::chrono::milliseconds step_timeout{5000};  // each wait while opening
  std::chrono::milliseconds idle_sleep{5};       // when no packet is ready
  std::string server;                            // empty: the library's choice (PULSE_SERVER, ...)
  Clock* clock = &real_clock();                  // of those waits and sleeps
};

// The thread body. Opens the monitor of the default sink as float32 at exactly 48000 Hz (the
// server converts), so the session's fixed system-audio rate holds on every device. Runs until
// `stop` is set (then ends without calling `fail`) or a failure (then releases everything,
// including `send`, and calls `fail` with the text).
void run_loopback(LoopbackIo io, const LoopbackOptions& options = {});

// The rate of every system-audio chunk.
inline constexpr uint32_t kLoopbackRate = 48000;

}  // namespace qv::recorder
