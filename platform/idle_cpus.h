#pragma once
// How much CPU the other programs of the computer leave to this one right now, over the CPUs this
// process may run on: what is idle, by the kernel's time counters of each CPU (/proc/stat), and
// what this program and the processes it started use (own_processes.h says which count as ours:
// not the local engine, whose work counts as another program's). That is what a new run of
// a program with several threads would find free once this program's own work is counted apart,
// whatever that work is doing at the moment.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "platform/own_processes.h"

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

// The CPUs other programs left idle, on average over a span of time that ends now: 2.5 means two
// and a half of them had nothing of theirs to do (they were idle, or ran this program's work).
struct IdleCpus {
  double cpus = 0;
  Clock::SteadyTime since;  // where the span begins
};

// Keeps the counters it reads for a while, so a caller can ask what other programs left idle over
// the last second or so. Safe to call from any thread.
class IdleCpuSampler {
 public:
  struct Options {
    std::chrono::milliseconds longest{1000};  // the longest span an answer covers
    // The shortest span that makes an answer: the kernel counts in hundredths of a second, and a
    // desktop's bursts of work even out over a few of them.
    std::chrono::milliseconds shortest{300};
    Clock* clock = &real_clock();
    std::function<std::optional<CpuTimes>()> read = read_cpu_times;
    // The CPU time, in the same ticks, of this program and the processes it started, less those
    // that count as another program's work.
    std::function<std::optional<OwnCpuTicks>()> read_own = [] { return read_own_cpu_ticks(); };
  };

  explicit IdleCpuSampler(Options options);
  IdleCpuSampler() : IdleCpuSampler(Options{}) {}

  // Reads the counters now and answers the CPUs other programs left idle over the longest span, of
  // at most `longest`, that ends with this reading: its idle CPUs and those this program used,
  // at most all of them. A span that covers the end of a process of ours is as good as any: its
  // time moves into its parent's counters. One that covers the wait for a process left out of
  // ours is not (the own times' era changed): the whole time of that process lands in ours at
  // once, and the span starts afresh after it. nullopt when there is no span of at least
  // `shortest` yet (a caller asks again later) or either counter cannot be read.
  std::optional<IdleCpus> idle();

 private:
  struct Sample {
    Clock::SteadyTime at;
    CpuTimes times;
    OwnCpuTicks own;
  };
  Options options_;
  std::mutex mutex_;  // a leaf: nothing else is taken under it
  std::deque<Sample> samples_;  // oldest first, none older than `longest`
};

}  // namespace qv
