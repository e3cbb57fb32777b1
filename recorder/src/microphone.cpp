#include "microphone.h"

#include <utility>

#include "common/text.h"

namespace qv::recorder {

namespace {

bool usable(const InputDevice& d) { return !is_virtual_device_name(d.name); }

// The data callback for one accepted format; nullptr for the formats we refuse.
template <class T>
DataCallback converter(std::function<void(std::vector<float>&&)> send, unsigned channels) {
  return [send = std::move(send), channels](const void* samples, std::size_t count) {
    send(buffer_to_mono(std::span<const T>(static_cast<const T*>(samples), count), channels));
  };
}

DataCallback data_callback(SampleFormat f, std::function<void(std::vector<float>&&)> send, unsigned channels) {
  switch (f) {
    case SampleFormat::i16: return converter<int16_t>(std::move(send), channels);
    case SampleFormat::i32: return converter<int32_t>(std::move(send), channels);
    case SampleFormat::u16: return converter<uint16_t>(std::move(send), channels);
    case SampleFormat::f32: return converter<float>(std::move(send), channels);
    case SampleFormat::f64: return converter<double>(std::move(send), channels);
    default: return nullptr;
  }
}

}  // namespace

bool is_virtual_device_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.find("monitor") != std::string::npos || lower.find("loopback") != std::string::npos;
}

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8: return "i8";
    case SampleFormat::i16: return "i16";
    case SampleFormat::i32: return "i32";
    case SampleFormat::i64: return "i64";
    case SampleFormat::u8: return "u8";
    case SampleFormat::u16: return "u16";
    case SampleFormat::u32: return "u32";
    case SampleFormat::u64: return "u64";
    case SampleFormat::f32: return "f32";
    case SampleFormat::f64: return "f64";
  }
  return "unknown";
}

std::expected<OpenedMicrophone, std::string> open_microphone_with(CaptureLibrary& lib, MicrophoneSink sink) {
  // The default input device unless it looks virtual; else the first real one of the list.
  // Once chosen, a device that fails later is not replaced by another.
  std::optional<InputDevice> device = lib.default_input_device();
  if (!device || !usable(*device)) {
    auto all = lib.input_devices();
    if (!all) return std::unexpected("Couldn't list microphones: " + all.error());
    device.reset();
    for (auto& d : *all) {
      if (usable(d)) {
        device = std::move(d);
        break;
      }
    }
    if (!device) return std::unexpected(std::string("No microphone was found."));
  }

  // The device's own configuration.
  auto config = lib.default_input_config(*device);
  if (!config) return std::unexpected("Couldn't open the capture device: " + config.error());
  const unsigned channels = config->channels == 0 ? 1u : config->channels;

  // Only the formats we can convert.
  DataCallback data = data_callback(config->format, std::move(sink.send), channels);
  if (!data) {
    return std::unexpected("This capture device uses an unsupported format (" +
                           std::string(sample_format_name(config->format)) + ").");
  }

  // Build, then play; a stream that does not play is released here.
  auto stream = lib.build_input_stream(*device, *config, std::move(data), std::move(sink.fail));
  if (!stream) return std::unexpected("Couldn't start the capture stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected("Couldn't start capture: " + played.error());
  return OpenedMicrophone{std::move(*stream), config->rate};
}

}  // namespace qv::recorder
