#pragma once
// How much CPU the rest of the computer leaves idle right now, from the kernel's time counters of
// each CPU (/proc/stat), over the CPUs this process may run on: what a new run of a program with
// several threads would find free.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace qv {

// What some CPUs did since the computer started, in the kernel's ticks, summed over them: `idle`
// (idle or waiting for a disk: free for work) out of `total`. Time taken by the hypervisor
// (steal) counts as busy: a run would not have had it.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
  unsigned cpus = 0;  // how many CPUs the sums cover
};

// The sums over the "cpuN" lines of a /proc/stat text whose N is one of `cpus` (in rising order);
// the line of all CPUs together is not one of them. nullopt when none of them is listed or a line
// counted is malformed.
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat, const std::vector<unsigned>& cpus);

// The counters of the CPUs this process may run on, read now; nullopt when /proc/stat or the
// CPU mask cannot be read.
std::optional<CpuTimes> read_cpu_times();

// Idle CPUs on average over a span of time that ends now: 2.5 means two and a half of them had
// nothing to do.
struct IdleCpus {
  double cpus = 0;
  Clock::SteadyTime since;  // where the span begins
};

// Keeps the counters it reads for a while, so a caller can ask what was idle over the last
// second or so, or over a span that begins after something it did. Safe to call from any thread.
class IdleCpuSampler {
 public:
  struct Options {
    std::chrono::milliseconds longest{1000};  // the longest span an answer covers
    // The shortest span that makes an answer: the kernel counts in hundredths of a second, and a
    // desktop's bursts of work even out over a few of them.
    std::chrono::milliseconds shortest{300};
    Clock* clock = &real_clock();
    std::function<std::optional<CpuTimes>()> read = read_cpu_times;
  };

  explicit IdleCpuSampler(Options options);
  IdleCpuSampler() : IdleCpuSampler(Options{}) {}

  // Reads the counters now and answers the idle CPUs over the longest span, of at most `longest`,
  // from a reading taken at or after `not_before` to this one. nullopt when there is no such span
  // of at least `shortest` yet (a caller asks again later) or the counters cannot be read.
  std::optional<IdleCpus> idle_since(Clock::SteadyTime not_before);

 private:
  struct Sample {
    Clock::SteadyTime at;
    CpuTimes times;
  };
  Options options_;
  std::mutex mutex_;  // a leaf: nothing else is taken under it
  std::deque<Sample> samples_;  // oldest first, none older than `longest`
};

}  // namespace qv
