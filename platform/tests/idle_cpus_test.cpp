// The idle CPUs read from the kernel's counters of each CPU.
#include "platform/idle_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/paths.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Four CPUs as the kernel lists them, with the line of all CPUs together first.
constexpr const char* kStat =
    "cpu  400 40 200 4000 80 8 4 20 100 0\n"
    "cpu0 100 10 50 1000 20 2 1 5 25 0\n"
    "cpu1 100 10 50 1000 20 2 1 5 25 0\n"
    "cpu2 100 10 50 1000 20 2 1 5 25 0\n"
    "cpu3 100 10 50 1000 20 2 1 5 25 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n"
    "btime 1700000000\n"
    "procs_running 3\n";

TEST(CpuTimes, AreSummedOverTheCpusThisProcessMayUse) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<unsigned> cpus;
    std::optional<CpuTimes> times;
  } cases[] = {
      // idle + iowait; user to steal, the guest columns being part of user and nice already.
      {"all four", kStat, {0, 1, 2, 3}, CpuTimes{4 * 1020, 4 * 1188, 4}},
      {"two of them", kStat, {1, 3}, CpuTimes{2 * 1020, 2 * 1188, 2}},
      {"one the kernel does not list", kStat, {2, 7}, CpuTimes{1020, 1188, 1}},
      {"none it lists", kStat, {7}, std::nullopt},
      {"cpu1 is not cpu10", "cpu10 1 1 1 1 1 1 1 1 0 0\ncpu1 0 0 0 5 0 0 0 0 0 0\n", {1}, CpuTimes{5, 5, 1}},
      // Kernels before 2.6.11 write four or five columns.
      {"an old kernel's four columns", "cpu0 10 0 10 80\n", {0}, CpuTimes{80, 100, 1}},
      {"too few columns", "cpu0 10 0 10\n", {0}, std::nullopt},
      {"a counted line that does not parse", "cpu0 10 x 10 80\ncpu1 1 1 1 1\n", {0, 1}, std::nullopt},
      {"an uncounted line that does not parse", "cpu0 10 x 10 80\ncpu1 0 0 0 5\n", {1}, CpuTimes{5, 5, 1}},
      {"counters that would wrap", "cpu0 18446744073709551615 1 0 0\n", {0}, std::nullopt},
      {"the line of all CPUs alone", "cpu  1 2 3 4\n", {0}, std::nullopt},
      {"no line end at the end", "cpu0 0 0 0 7", {0}, CpuTimes{7, 7, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_cpu_times(c.text, c.cpus);
    ASSERT_EQ(got.has_value(), c.times.has_value());
    if (!got) continue;
    EXPECT_EQ(got->idle, c.times->idle);
    EXPECT_EQ(got->total, c.times->total);
    EXPECT_EQ(got->cpus, c.times->cpus);
  }
}

TEST(CpuTimes, AreReadForTheCpusThisProcessMayUse) {
  auto times = read_cpu_times();
  ASSERT_TRUE(times);
  EXPECT_EQ(times->cpus, usable_cores());
  EXPECT_LE(times->idle, times->total);
  // Held to one CPU on a thread of its own, as a CPU mask or a container would hold the program.
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(usable_cpu_ids()->front(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    auto held = read_cpu_times();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->cpus, 1u);
  }).join();
}

// Counters that a test moves on: `cpus` CPUs, of which `idle` are idle and `ours` run this
// program's work, for `ticks` each.
struct Counters {
  CpuTimes times{0, 0, 4};
  uint64_t own = 0;
  uint16_t era = 0;
  bool readable = true, own_readable = true;
  void pass(uint64_t ticks, double idle, double ours = 0) {
    times.idle += static_cast<uint64_t>(idle * static_cast<double>(ticks));
    times.total += ticks * times.cpus;
    own = static_cast<uint64_t>(static_cast<int64_t>(own) + static_cast<int64_t>(ours * static_cast<double>(ticks)));
  }
};

// A sampler on a manual clock over the counters.
IdleCpuSampler sampler_of(ManualClock& clock, Counters& counters) {
  IdleCpuSampler::Options options;
  options.clock = &clock;
  options.read = [&]() -> std::optional<CpuTimes> {
    return counters.readable ? std::optional(counters.times) : std::nullopt;
  };
  options.read_own = [&]() -> std::optional<OwnCpuTicks> {
    return counters.own_readable ? std::optional(OwnCpuTicks{counters.own, counters.era}) : std::nullopt;
  };
  return IdleCpuSampler(options);
}

TEST(IdleCpuSampler, AnswersOverTheLastSecond) {
  ManualClock clock;
  Counters counters;
  IdleCpuSampler sampler = sampler_of(clock, counters);
  const Clock::SteadyTime start = clock.steady_now();
  const auto step = [&](std::chrono::milliseconds ms, double idle) {
    clock.advance(ms);
    counters.pass(static_cast<uint64_t>(ms.count() / 10), idle);
  };

  // One reading makes no span, nor do two closer than 300 ms.
  EXPECT_FALSE(sampler.idle());
  step(200ms, 4);
  EXPECT_FALSE(sampler.idle());
  step(200ms, 2);
  auto idle = sampler.idle();
  ASSERT_TRUE(idle);
  EXPECT_DOUBLE_EQ(idle->cpus, 3);
  EXPECT_EQ(idle->since, start);

  // Never more than the last second, asked as the turns ask while a run waits.
  for (int i = 0; i < 10; ++i) {
    step(200ms, 0.5);
    idle = sampler.idle();
  }
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->since, clock.steady_now() - 1s);
  EXPECT_DOUBLE_EQ(idle->cpus, 0.5);

  // Unreadable counters, of the CPUs or of this program, answer nothing, and the span starts
  // afresh once they can be read again.
  for (bool* readable : {&counters.readable, &counters.own_readable}) {
    *readable = false;
    step(250ms, 4);
    EXPECT_FALSE(sampler.idle());
    *readable = true;
    EXPECT_FALSE(sampler.idle());
    step(300ms, 4);
    idle = sampler.idle();
    ASSERT_TRUE(idle);
    EXPECT_DOUBLE_EQ(idle->cpus, 4);
  }

  // Counters over other CPUs (a changed CPU mask) do not compare with the earlier ones.
  counters.times.cpus = 2;
  step(300ms, 2);
  EXPECT_FALSE(sampler.idle());
  step(300ms, 1);
  idle = sampler.idle();
  ASSERT_TRUE(idle);
  EXPECT_DOUBLE_EQ(idle->cpus, 1);
}

// The CPUs this program and the processes it started keep busy are left to it: what the answer
// leaves out is the work of other programs alone.
TEST(IdleCpuSampler, WhatThisProgramUsesIsLeftToIt) {
  struct Case {
    const char* name;
    double idle, ours;  // of 4 CPUs over the span
    double left;
  } cases[] = {
      {"quiet", 4, 0, 4},
      {"three of ours at work", 1, 3, 4},
      {"two of ours, two of another program's", 0, 2, 2},
      {"one of ours, one of another program's", 2, 1, 3},
      // The counters of the CPUs and of the processes are kept apart and may disagree a little.
      {"ours counted over all of them", 0.5, 4, 4},
      // A process of ours that gave itself to another parent took its time out of ours.
      {"ours going back", 1, -2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Counters counters;
    counters.own = 1000;
    IdleCpuSampler sampler = sampler_of(clock, counters);
    EXPECT_FALSE(sampler.idle());
    clock.advance(500ms);
    counters.pass(50, c.idle, c.ours);
    const auto idle = sampler.idle();
    ASSERT_TRUE(idle);
    EXPECT_DOUBLE_EQ(idle->cpus, c.left);
  }
}

// When a process left out of ours (the local engine) is waited for, its whole time lands in ours
// at once, and the own times' era changes: no span covers that, or a CPU kept busy by another
// program would seem to be ours. The span starts afresh after it.
TEST(IdleCpuSampler, ASpanNeverCoversAChangeOfTheOwnTimesEra) {
  ManualClock clock;
  Counters counters;
  IdleCpuSampler sampler = sampler_of(clock, counters);
  EXPECT_FALSE(sampler.idle());
  // Of 4 CPUs, one runs our work, two another program's.
  clock.advance(500ms);
  counters.pass(50, 1, 1);
  auto idle = sampler.idle();
  ASSERT_TRUE(idle);
  EXPECT_DOUBLE_EQ(idle->cpus, 2);

  // The process left out had used 60 s of CPU.
  const Clock::SteadyTime waited = clock.steady_now();
  counters.own += 6000;
  ++counters.era;
  clock.advance(100ms);
  counters.pass(10, 1, 1);
  EXPECT_FALSE(sampler.idle()) << "a span over the wait";
  clock.advance(300ms);
  counters.pass(30, 1, 1);
  idle = sampler.idle();
  ASSERT_TRUE(idle);
  EXPECT_DOUBLE_EQ(idle->cpus, 2);
  EXPECT_GT(idle->since, waited);
}

}  // namespace
}  // namespace qv
