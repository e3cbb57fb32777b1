#pragma once
// The microphone's capture library on PulseAudio: the default source is the default input device,
// a source's description is the device name the user sees (monitors read "Monitor of ..."), and a
// threaded main loop plays the library's capture thread. One connection per opened microphone.
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include "microphone.h"
#include "platform/pulse/context.h"
#include "platform/pulse/pulse_error.h"

namespace qv::recorder {

// The library's texts for PulseAudio failures, by where they happen.
std::string mic_backend_text(const pulse::PulseError& e);  // "A backend-specific error has occurred: {}"
std::string mic_config_error_text(const pulse::PulseError& e);
std::string mic_build_error_text(const pulse::PulseError& e);
std::string mic_stream_error_text(const pulse::PulseError& e);
inline constexpr const char* kMicPlayErrorText = "the device associated with the stream is no longer available";

// The sources that are input devices, in the server's order, named by their descriptions (their
// names when the description is empty). The monitor of a sink hears what the computer plays; it
// is left out like a playback device, also where its description is not the English
// "Monitor of ..." that the name filter would catch. The default source counts only when it is
// no monitor either.
std::vector<InputDevice> input_devices_of(const std::vector<pulse::SourceInfo>& sources);

// How a source's sample format is captured: the formats we take as they are, u8 as itself (it is
// refused), everything else asked for as float so the server converts.
SampleFormat mic_format_of(pa_sample_format_t f);

class PulseCaptureLibrary final : public CaptureLibrary {
 public:
  // An empty `server` is the library's choice (PULSE_SERVER, then the user's own server).
  explicit PulseCaptureLibrary(std::chrono::milliseconds step_timeout = std::chrono::milliseconds(5000),
                               std::string server = {}, Clock& clock = real_clock());
  ~PulseCaptureLibrary() override;

  std::optional<InputDevice> default_input_device() override;
  std::expected<std::vector<InputDevice>, std::string> input_devices() override;
  std::expected<InputConfig, std::string> default_input_config(const InputDevice& d) override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputDevice& d,
                                                                              const InputConfig& config,
                                                                              DataCallback data,
                                                                              ErrorCallback error) override;

  struct Connection;

 private:
  // Connects at the first use; the outcome is kept.
  std::expected<std::shared_ptr<Connection>, pulse::PulseError> connection();

  std::chrono::milliseconds timeout_;
  std::string server_;
  Clock& clock_;
  std::optional<std::expected<std::shared_ptr<Connection>, pulse::PulseError>> conn_;
  std::map<std::string, pa_channel_map> maps_;  // channel layout of the devices read so far
};

}  // namespace qv::recorder
