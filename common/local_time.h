#pragma once
// Local wall-clock time, formatted thread-safely and independent of the locale.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/clock.h"

namespace qv {

// strftime of the local time; `format` is e.g. "%Y-%m-%d %H:%M:%S".
std::string format_local_time(std::chrono::system_clock::time_point t, const char* format);
// The same of `clock`'s time.
std::string format_local_now(const char* format, Clock& clock = real_clock());

// Milliseconds since the Unix epoch, of `clock`'s time.
int64_t now_ms(Clock& clock = real_clock());

}  // namespace qv
