#pragma once
// A failure of the PulseAudio client library: its error code and its own sentence for it.
#include <string>

namespace qv::pulse {

struct PulseError {
  int code = 0;      // a PA_ERR_* value; PA_ERR_TIMEOUT when one of our deadlines passed
  std::string text;  // pa_strerror's text, valid UTF-8
};

// Not a library code: the owner asked the wait to end.
inline constexpr int kCancelled = -1;

// The library's sentence for `code` ("Connection refused", "Entity killed", ...).
std::string error_text(int code);
PulseError make_error(int code);

}  // namespace qv::pulse
