#include "capture.h"

namespace qv::recorder {

// No capture library is built in yet: every real device reports that it is missing. The test
// tone does not go through the backend.
std::shared_ptr<AudioBackend> default_audio_backend() {
  static const std::shared_ptr<AudioBackend> backend = no_device_backend();
  return backend;
}

}  // namespace qv::recorder
