#pragma once
// Real audio through PulseAudio (also served by PipeWire desktops): the microphone is the default
// source, system audio the monitor of the default sink.
#include <chrono>
#include <memory>
#include <string>

#include "capture.h"
#include "common/clock.h"

namespace qv::recorder {

struct PulseBackendOptions {
  std::chrono::milliseconds step_timeout{5000};  // each wait of opening a device
  std::string server;                            // empty: the library's choice (PULSE_SERVER, ...)
  Clock* clock = &real_clock();                  // of every wait and pause
};

std::shared_ptr<AudioBackend> pulse_audio_backend(PulseBackendOptions options = {});

}  // namespace qv::recorder
