/*
 * Turns a clock's time into local wall-clock text through localtime_r and strftime, or into
 * milliseconds since the Unix epoch.
 */
#include "common/local_time.h"

#include <ctime>

namespace qv {

std::string format_local_time(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  // strftime gives 0 when the text would not fit in 128 bytes, so such a format yields an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string format_local_now(const char* format, Clock& clock) { return format_local_time(clock.now(), format); }

int64_t now_ms(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

}  // namespace qv
