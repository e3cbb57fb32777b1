#include "capture.h"
#include "pulse_backend.h"

namespace qv::recorder {

// Real devices come through PulseAudio. The test tone does not go through the backend.
std::shared_ptr<AudioBackend> default_audio_backend() {
  static const std::shared_ptr<AudioBackend> backend = pulse_audio_backend();
  return backend;
}

}  // namespace qv::recorder
