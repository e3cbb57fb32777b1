#pragma once
// Local wall-clock time, formatted thread-safely and independent of the locale.
#include <chrono>
#include <cstdint>
#include <string>

namespace qv {

// strftime of the local time; `format` is e.g. "%Y-%m-%d %H:%M:%S".
std::string format_local_time(std::chrono::system_clock::time_point t, const char* format);
std::string format_local_now(const char* format);

// Milliseconds since the Unix epoch.
int64_t now_ms();

}  // namespace qv
