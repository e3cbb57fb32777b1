#include "platform/pulse/pulse_error.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include "common/text.h"

namespace qv::pulse {

std::string error_text(int code) {
  const char* s = pa_strerror(code);
  // An unknown code gives no sentence; the code alone still tells what happened.
  if (code == kCancelled) return "Cancelled";
  if (!s) return "Unknown error " + std::to_string(code);
  return to_valid_utf8(s);
}

PulseError make_error(int code) { return PulseError{code, error_text(code)}; }

}  // namespace qv::pulse
