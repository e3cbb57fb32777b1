#pragma once
// The peak resident size of this process, for benchmarks that report the memory a bounded read
// takes.
#include <malloc.h>

#include <fstream>
#include <string>

namespace qv::test {

// Resets the peak resident size of this process (Linux: "5" to clear_refs) to what it holds now,
// after the heap has given back what earlier runs freed.
inline void reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

inline double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace qv::test
