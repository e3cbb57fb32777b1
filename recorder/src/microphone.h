#pragma once
// Opening the microphone: which device, which format, and how its buffers become mono chunks.
// The algorithm runs over `CaptureLibrary`, the few operations of an audio capture library it
// needs; pulse_microphone.h implements them with PulseAudio, tests with a fake.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::recorder {

// True when the name, ASCII-lowercased, contains "monitor" or "loopback": such devices capture
// what the computer plays, not a microphone. An empty name is no virtual device.
bool is_virtual_device_name(std::string_view name);

enum class SampleFormat { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };
// The short name used in messages: "i16", "u8", ...
std::string_view sample_format_name(SampleFormat f);

// One sample to a float, as the device's format says.
inline float sample_to_f32(int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
inline float sample_to_f32(int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float sample_to_f32(uint16_t x) { return static_cast<float>(static_cast<int32_t>(x) - 32768) * 0x1p-15f; }
inline float sample_to_f32(float x) { return x; }
inline float sample_to_f32(double x) { return static_cast<float>(x); }

// One buffer of interleaved samples to one mono value per frame: the converted samples of a frame
// added in order, divided by `channels` (0 counts as 1). A short trailing piece is one more frame,
// still divided by `channels`.
template <class T>
std::vector<float> buffer_to_mono(std::span<const T> samples, unsigned channels) {
  if (channels == 0) channels = 1;
  std::vector<float> out;
  out.reserve(samples.size() / channels + 1);
  const float divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    float sum = 0.0f;
    for (std::size_t j = i; j < i + channels && j < samples.size(); ++j) sum += sample_to_f32(samples[j]);
    out.push_back(sum / divisor);
  }
  return out;
}

struct InputDevice {
  std::string id;    // the library's handle for the device
  std::string name;  // what the user sees; empty when it could not be read
};

struct InputConfig {
  uint16_t channels = 0;
  uint32_t rate = 0;
  SampleFormat format = SampleFormat::f32;
};

// A built input stream; destroying it stops capture, after which its callbacks run no more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

// Given each buffer the device delivers: `count` samples of the stream's format.
using DataCallback = std::function<void(const void* samples, std::size_t count)>;
// Given the text of every stream error.
using ErrorCallback = std::function<void(std::string text)>;

class CaptureLibrary {
 public:
  virtual ~CaptureLibrary() = default;
  virtual std::optional<InputDevice> default_input_device() = 0;
  // In the library's order. Error: the library's text.
  virtual std::expected<std::vector<InputDevice>, std::string> input_devices() = 0;
  virtual std::expected<InputConfig, std::string> default_input_config(const InputDevice& d) = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputDevice& d, const InputConfig& config, DataCallback data, ErrorCallback error) = 0;
};

// Where the opened microphone's audio and failures go. `send` offers a chunk without waiting
// (dropped when the channel is full or closed); `fail` marks the source lost, then stores the text.
struct MicrophoneSink {
  std::function<void(std::vector<float>&&)> send;
  std::function<void(std::string)> fail;
};

struct OpenedMicrophone {
  std::unique_ptr<InputStream> stream;  // already playing
  uint32_t input_rate = 0;
};

// Chooses the device, builds and plays the stream. Error: the complete sentence for the session.
std::expected<OpenedMicrophone, std::string> open_microphone_with(CaptureLibrary& lib, MicrophoneSink sink);

}  // namespace qv::recorder
