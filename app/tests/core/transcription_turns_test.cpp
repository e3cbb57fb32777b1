// The turns of the heavy transcription steps: how many may run at once, in which order the
// others get theirs, and a wait that a stop request ends.
#include "core/transcription_turns.h"

#include "common/clock.h"
#include "platform/own_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kSmall = kGiB;            // what a run of "small" is counted for
constexpr uint64_t kBase = kGiB / 2;         // and one of "base"

// How often a reading has been taken, for a test that lets the turns weigh a waiter again.
class Count {
 public:
  void add() {
    {
      std::lock_guard lock(m_);
      ++n_;
    }
    cv_.notify_all();
  }
  // Whether it has grown by `more` within 10 s.
  bool grows_by(size_t more) {
    std::unique_lock lock(m_);
    const size_t until = n_ + more;
    return cv_.wait_for(lock, 10s, [&] { return n_ >= until; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

// The program, and the local engine it started: `ollama serve` with a runner that writes notes.
constexpr pid_t kProgram = 100, kEngine = 101, kRunner = 102;

// A computer whose readings the test moves, on a clock that moves only when the test moves it:
// the CPUs, the memory available right now, what the tools of the runs hold, and the kernel's
// time counters, which the turns read through the program's own IdleCpuSampler. The program's
// own time is summed over its processes as they would be listed, the engine it started told as
// left out, as its slot tells it.
struct Computer {
  std::atomic<unsigned> cores{8};
  std::atomic<int64_t> memory{-1};  // -1: unknown
  ManualClock clock;
  Count memory_read, cpus_read;

  // Under `m`: what the CPUs do while the clock passes, as threads kept busy by other programs, by
  // this one and by the engine it started; the counters they leave (the engine has served notes
  // for a minute before, and waited for that runner); and what each tool holds, by pid.
  std::mutex m;
  double others = 0, ours = 0, engine = 0;
  CpuTimes times;
  ProcessTimes program{kProgram, 1, 0, 0}, serve{kEngine, kProgram, 50, 8 * 6000}, runner{kRunner, kEngine, 0, 0};
  bool engine_runs = true;
  LeftOut told{kEngine, 0, 1};
  std::map<pid_t, uint64_t> tool_memory;

  // Moves the clock on by `d`, the counters with it.
  void pass(std::chrono::milliseconds d) {
    {
      std::lock_guard lock(m);
      const auto ticks = static_cast<double>(d.count()) / 10;
      const double cpus = cores.load();
      times.cpus = cores;
      times.total += static_cast<uint64_t>(cpus * ticks);
      times.idle += static_cast<uint64_t>(std::max(0.0, cpus - others - ours - engine) * ticks);
      program.ticks += static_cast<uint64_t>(ours * ticks);
      runner.ticks += static_cast<uint64_t>(engine * ticks);
    }
    clock.advance(d);
  }
  void set(double other_threads, double our_threads, double engine_threads = 0) {
    std::lock_guard lock(m);
    others = other_threads;
    ours = our_threads;
    engine = engine_threads;
  }
  // The engine is stopped and waited for, as a preparation that starts it again does: its group
  // is killed, and what it used and waited for lands in the program's time at once.
  void engine_stopped() {
    std::lock_guard lock(m);
    engine = 0;
    engine_runs = false;
    program.reaped_ticks += serve.ticks + serve.reaped_ticks;
    told = {0, 0, static_cast<uint16_t>(told.changes + 2)};
  }
  void holds(pid_t tool, uint64_t bytes) {
    std::lock_guard lock(m);
    tool_memory[tool] = bytes;
  }
  // A tool loads: what it holds and what is available change together, as a reading sees them.
  void loads(pid_t tool, uint64_t bytes, int64_t available) {
    std::lock_guard lock(m);
    tool_memory[tool] = bytes;
    memory = available;
  }

  // With `cpu_reading`, the turns read the counters: a first reading now, so the next one the
  // test lets pass makes a span; without, the cores alone decide.
  TranscriptionTurns::Readings readings(bool cpu_reading = false) {
    TranscriptionTurns::Readings r;
    r.cores = [this] { return cores.load(); };
    r.available_memory = [this]() -> std::optional<uint64_t> {
      memory_read.add();
      std::lock_guard lock(m);
      const int64_t mem = memory.load();
      return mem < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(mem));
    };
    r.tool_memory = [this](pid_t tool) -> std::optional<uint64_t> {
      std::lock_guard lock(m);
      const auto it = tool_memory.find(tool);
      return it == tool_memory.end() ? std::nullopt : std::optional(it->second);
    };
    if (!cpu_reading) return r;
    times.cpus = cores;
    IdleCpuSampler::Options options;
    options.clock = &clock;
    options.read = [this] {
      std::lock_guard lock(m);
      return std::optional(times);
    };
    // As read_own_cpu_ticks answers.
    options.read_own = [this]() -> std::optional<OwnCpuTicks> {
      std::lock_guard lock(m);
      std::vector<ProcessTimes> listed{program};
      if (engine_runs) listed.insert(listed.end(), {serve, runner});
      return OwnCpuTicks{tree_ticks(process_tree(kProgram, listed, told.pid)), told.changes};
    };
    auto sampler = std::make_shared<IdleCpuSampler>(options);
    (void)sampler->idle();
    r.idle_cpus = [this, sampler] {
      cpus_read.add();
      return sampler->idle();
    };
    return r;
  }
  // Weighing a waiter again every millisecond.
  static TurnTiming timing() { return {1ms}; }
};

// Takes a turn on a thread of its own; the turn comes back through the future.
std::future<TranscriptionTurns::Turn> take_async(TranscriptionTurns& turns, std::stop_token stop = {},
                                                 uint64_t bytes = kSmall) {
  return std::async(std::launch::async, [&turns, stop, bytes] { return turns.take(stop, bytes); });
}

// Runs asking for their turn, each on a thread of its own. Its end stops every wait still going
// on, so a test that fails leaves no thread waiting for a turn.
class Runs {
 public:
  explicit Runs(TranscriptionTurns& turns) : turns_(turns) {}
  ~Runs() { stop_.request_stop(); }

  std::future<TranscriptionTurns::Turn>& ask(uint64_t bytes = kSmall, TranscriptionTurns::Place place = {}) {
    return asked_.emplace_back(std::async(std::launch::async, [this, bytes, place = std::move(place)]() mutable {
      return turns_.take(stop_.get_token(), bytes, std::move(place));
    }));
  }

 private:
  TranscriptionTurns& turns_;
  std::stop_source stop_;
  std::deque<std::future<TranscriptionTurns::Turn>> asked_;  // references stay valid as it grows
};

// The turn a run got, within 10 s; an empty one when it got none.
TranscriptionTurns::Turn turn_of(std::future<TranscriptionTurns::Turn>& run) {
  return run.wait_for(10s) == std::future_status::ready ? run.get() : TranscriptionTurns::Turn();
}

// Whether `run` waits in line (there are then `in_line` waiting) rather than holding a turn: a run
// weighs its turn as it joins the line, so once it is seen there it was refused one.
bool waits(const TranscriptionTurns& turns, size_t in_line, std::future<TranscriptionTurns::Turn>& run) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (run.wait_for(0s) == std::future_status::ready) return false;
    if (turns.await_waiting(in_line, 10ms)) return run.wait_for(0s) != std::future_status::ready;
  }
  return false;
}

TEST(TurnsAllowed, Table) {
  struct Case {
    unsigned cores;
    std::optional<uint64_t> memory;
    uint64_t per_run;
    unsigned allowed;
  } cases[] = {
      // A quarter of the CPUs: each run has four threads.
      {8, std::nullopt, kSmall, 2},
      {16, std::nullopt, kSmall, 4},
      {7, std::nullopt, kSmall, 1},
      {12, std::nullopt, kBase, 3},
      // Never none, however small the computer.
      {3, std::nullopt, kSmall, 1},
      {1, std::nullopt, kSmall, 1},
      {0, std::nullopt, kSmall, 1},
      // Fewer when the memory cannot hold that many runs of the model.
      {16, 3 * kGiB, kSmall, 3},
      {16, 3 * kGiB, kBase, 4},
      {16, 3 * kGiB - 1, kSmall, 2},
      {16, kGiB + kGiB / 2, kBase, 3},
      {8, 8 * kGiB, kSmall, 2},
      // Too little memory for even one run: one at a time all the same.
      {16, kGiB / 4, kSmall, 1},
      {16, 0, kBase, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, " << (c.memory ? std::to_string(*c.memory) : "unknown")
                                    << " bytes, " << c.per_run << " a run");
    EXPECT_EQ(turns_allowed(c.cores, c.memory, c.per_run), c.allowed);
  }
}

TEST(TranscriptionTurns, AtMostTheAllowedRunAtOnceAndAGivenBackTurnGoesToTheNext) {
  Computer computer;  // 8 cores: two at once
  TranscriptionTurns turns(computer.readings());
  auto first = turns.take({}, kSmall);
  auto second = turns.take({}, kSmall);
  ASSERT_TRUE(first && second);
  auto third = take_async(turns);
  ASSERT_TRUE(turns.await_waiting(1));
  EXPECT_EQ(turns.running(), 2u);

  first = {};
  auto got = third.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(turns.running(), 2u);
  EXPECT_EQ(turns.waiting(), 0u);
  got = {};
  second = {};
  EXPECT_EQ(turns.running(), 0u);
}

// A waiter must fit both in what the memory available before the batch leaves beside the runs
// holding a turn, and in what is available now.
TEST(TranscriptionTurns, TheMemoryAvailableNowDecidesAtEachTurn) {
  Computer computer;
  computer.cores = 16;  // four by the CPUs
  computer.memory = static_cast<int64_t>(2 * kGiB + kGiB / 2);
  TranscriptionTurns turns(computer.readings(), computer.timing());
  auto first = turns.take({}, kSmall);
  ASSERT_TRUE(first);
  // The run's tool has loaded its model.
  first.tool(1);
  computer.holds(1, kSmall);
  computer.memory = static_cast<int64_t>(kGiB + kGiB / 2);
  auto second = turns.take({}, kSmall);
  ASSERT_TRUE(second);
  computer.memory = static_cast<int64_t>(kGiB / 2);
  auto third = take_async(turns);
  ASSERT_TRUE(turns.await_waiting(1));
  EXPECT_EQ(turns.running(), 2u);

  computer.memory = static_cast<int64_t>(kGiB + kGiB / 2);  // the second run's memory is back
  second = {};
  EXPECT_TRUE(third.get());

  // Two runs of "small" hold 2 GiB and half of one is free: a run of "base" fits, one of "small"
  // does not.
  computer.memory = static_cast<int64_t>(kGiB / 2);
  std::stop_source stop;
  auto small = take_async(turns, stop.get_token(), kSmall);
  ASSERT_TRUE(turns.await_waiting(1));
  stop.request_stop();
  EXPECT_FALSE(small.get());
  EXPECT_TRUE(turns.take({}, kBase));
}

// With M bytes available before a batch and runs of B bytes, at most max(1, floor(M / B)) hold a
// turn at once, never more than the cores allow: each run is weighed right after the one before
// took its turn, before it has loaded anything, and again after each has loaded its model, when
// the reading has dropped by B for each and its tool holds B: a run that has loaded is not counted
// twice.
TEST(TranscriptionTurns, NoMoreRunsAtOnceThanTheMemoryBeforeTheBatchHolds) {
  constexpr uint64_t kAlmostAll = UINT64_MAX - 10;
  struct Case {
    unsigned cores;
    uint64_t before;  // available when the batch begins
    uint64_t per_run;
    bool drops;  // the reading drops by `per_run` as each run loads its model
    size_t at_once;
  } cases[] = {
      {8, kGiB, kSmall, false, 1},
      {8, kGiB + kGiB / 2, kSmall, false, 1},
      {16, kGiB + kGiB / 2, kSmall, false, 1},
      {16, 3 * kGiB + kGiB / 2, kSmall, false, 3},
      {16, 3 * kGiB + kGiB / 2, kSmall, true, 3},
      {8, 2 * kGiB, kSmall, true, 2},
      {8, 2 * kGiB, kSmall, false, 2},
      {16, 3 * kGiB, kBase, true, 4},
      {16, kGiB / 2, kSmall, false, 1},
      // Near 2^64 nothing wraps: the cores decide.
      {8, kAlmostAll, kSmall, false, 2},
      {16, UINT64_MAX, kSmall, true, 4},
  };
  // A case that fails leaves the others to run.
  const auto check = [](const Case& c) {
    std::atomic<uint64_t> loaded{0};
    Computer computer;
    TranscriptionTurns::Readings readings;
    readings.cores = [&c] { return c.cores; };
    readings.available_memory = [&]() -> std::optional<uint64_t> {
      return c.before - std::min(c.before, loaded.load() * c.per_run);
    };
    // Every tool a run tells of has loaded the model.
    readings.tool_memory = [&c](pid_t) { return std::optional(c.per_run); };
    TranscriptionTurns turns(readings, computer.timing());
    Runs runs(turns);
    std::vector<TranscriptionTurns::Turn> held;
    for (size_t i = 1; i <= c.at_once; ++i) {
      held.push_back(turn_of(runs.ask(c.per_run)));
      ASSERT_TRUE(held.back()) << "run " << i << " got no turn";
      if (c.drops) {
        ++loaded;
        held.back().tool(static_cast<pid_t>(i));
      }
    }
    auto& one_more = runs.ask(c.per_run);
    ASSERT_TRUE(waits(turns, 1, one_more)) << "run " << c.at_once + 1 << " got a turn too";
    EXPECT_EQ(turns.running(), c.at_once);

    // A run ends, its memory comes back, and the one waiting takes its turn.
    if (c.drops) --loaded;
    held.pop_back();
    EXPECT_TRUE(turn_of(one_more)) << "the waiting run got no turn when one ended";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.before << " bytes before, " << c.per_run
                                    << " a run, " << (c.drops ? "dropping" : "constant"));
    check(c);
  }
}

TEST(TranscriptionTurns, WaitersTakeTheirTurnsInTheOrderTheyCame) {
  Computer computer;
  computer.cores = 4;  // one at a time
  TranscriptionTurns turns(computer.readings());
  auto holder = turns.take({}, kSmall);
  ASSERT_TRUE(holder);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      auto turn = turns.take({}, kSmall);
      EXPECT_TRUE(turn);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    ASSERT_TRUE(turns.await_waiting(static_cast<size_t>(i) + 1));
  }
  holder = {};
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A place kept when a request arrives comes before every run that asks later, even when a turn is
// free, until its own run asks (and goes first) or the place is given up: a request that ends
// without transcribing, or a run stopped before it asked, lets those behind it move up.
TEST(TranscriptionTurns, APlaceKeptOnArrivalGoesBeforeThoseWhoAskLater) {
  Computer computer;
  computer.cores = 4;  // one at a time
  TranscriptionTurns turns(computer.readings());
  Runs runs(turns);
  auto first = turns.keep_place();
  auto second = turns.keep_place();
  EXPECT_EQ(turns.places(), 2u);

  // The second place and a run without one ask first, with the turn free: both wait.
  auto& at_second = runs.ask(kSmall, std::move(second));
  ASSERT_TRUE(waits(turns, 1, at_second)) << "a place kept later ran before an earlier one asked";
  auto& without = runs.ask(kSmall);
  ASSERT_TRUE(waits(turns, 2, without));
  EXPECT_EQ(turns.places(), 1u);
  auto turn = turn_of(runs.ask(kSmall, std::move(first)));
  ASSERT_TRUE(turn) << "the first place got no turn";
  turn = {};
  turn = turn_of(at_second);
  ASSERT_TRUE(turn) << "the second place got no turn after the first";
  turn = {};
  EXPECT_TRUE(turn_of(without));

  auto unused = turns.keep_place();
  auto stopped = turns.keep_place();
  auto& behind = runs.ask(kSmall);
  ASSERT_TRUE(waits(turns, 1, behind));
  unused = {};
  std::stop_source deleted;
  deleted.request_stop();
  EXPECT_FALSE(turns.take(deleted.get_token(), kSmall, std::move(stopped)));
  EXPECT_TRUE(turn_of(behind)) << "a place given up still holds the line";
  EXPECT_EQ(turns.places(), 0u);
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST(TranscriptionTurns, AStopEndsTheWaitAtOnceAndThoseBehindMoveUp) {
  Computer computer;
  computer.cores = 4;
  TranscriptionTurns turns(computer.readings());

  // Raised before: nothing is taken even though a turn is free.
  std::stop_source raised;
  raised.request_stop();
  EXPECT_FALSE(turns.take(raised.get_token(), kSmall));
  EXPECT_EQ(turns.running(), 0u);

  auto holder = turns.take({}, kSmall);
  std::stop_source stop;
  auto stopped = take_async(turns, stop.get_token());
  ASSERT_TRUE(turns.await_waiting(1));
  auto behind = take_async(turns);
  ASSERT_TRUE(turns.await_waiting(2));

  stop.request_stop();
  // The turn is still held: the wait ended for the stop alone.
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(turns.waiting(), 1u);
  EXPECT_EQ(turns.running(), 1u);

  holder = {};
  EXPECT_TRUE(behind.get());
}

TEST(TranscriptionTurns, ATurnIsGivenBackOnceOnEveryWayOut) {
  Computer computer;
  computer.cores = 8;
  TranscriptionTurns turns(computer.readings());
  {
    auto a = turns.take({}, kSmall);
    TranscriptionTurns::Turn moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(moved);
    EXPECT_EQ(turns.running(), 1u);
    auto b = turns.take({}, kSmall);
    moved = std::move(b);  // the first one goes back
    EXPECT_EQ(turns.running(), 1u);
  }
  EXPECT_EQ(turns.running(), 0u);

  try {
    auto held = turns.take({}, kSmall);
    throw std::runtime_error("the run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(turns.running(), 0u);

  // A reading that throws leaves the waiter out of the line.
  TranscriptionTurns::Readings failing = computer.readings();
  failing.cores = []() -> unsigned { throw std::runtime_error("no reading"); };
  turns.replace_readings(failing);
  EXPECT_THROW(turns.take({}, kSmall), std::runtime_error);
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_EQ(turns.running(), 0u);
}

// Whether `run` still waits once the turns have taken the reading `read` `times` more times: it was
// weighed again that often and refused each time.
bool still_waits(Count& read, size_t times, std::future<TranscriptionTurns::Turn>& run) {
  return read.grows_by(times) && run.wait_for(0s) != std::future_status::ready;
}

// On 8 CPUs, a run that holds its turn and uses `ours` CPUs beside `others` busy threads of other
// programs and `engine` of the engine this program started, for a second; then a second run asks.
struct SecondRun {
  Computer computer;
  TranscriptionTurns turns{computer.readings(true), Computer::timing()};
  Runs runs{turns};
  TranscriptionTurns::Turn first;
  std::future<TranscriptionTurns::Turn>& second;

  SecondRun(double others, double ours, double engine = 0)
      : first(turn_of(runs.ask())), second(asks_after(others, ours, engine)) {}
  std::future<TranscriptionTurns::Turn>& asks_after(double others, double ours, double engine) {
    computer.set(others, ours, engine);
    computer.pass(1s);
    return runs.ask();
  }
  // Whether the second waits across re-weighs while the computer stays as it is for `seconds`.
  bool keeps_waiting(int seconds) {
    if (!waits(turns, 1, second)) return false;
    for (int i = 0; i < seconds; ++i) {
      computer.pass(1s);
      if (!still_waits(computer.cpus_read, 3, second)) return false;
    }
    return still_waits(computer.cpus_read, 3, second);
  }
  // The turn it gets once the other programs end, nothing else changing; empty when it gets none.
  TranscriptionTurns::Turn once_others_end(double ours) {
    computer.set(0.1, ours);
    computer.pass(1s);
    return turn_of(second);
  }
};

// On 8 CPUs, with one run computing: a second run starts when the CPUs that other programs leave
// hold the threads of both, a little less for the desktop and the page; beside busy threads of
// another program it waits, weighed again as the reading changes, until the other program ends.
// The first run always starts, however busy the computer.
TEST(TranscriptionTurns, ARunBeyondTheFirstStartsOnlyWhenTheIdleCpusHoldItsThreads) {
  struct Case {
    const char* computer;
    double others;  // threads other programs keep busy
    bool second_starts;
  } cases[] = {
      {"quiet", 0.1, true},
      {"quiet, the desktop drawing", 0.5, true},
      {"a little more than the desktop", 0.6, false},
      {"one busy thread of another program", 1, false},
      {"two busy threads", 2, false},
      {"four busy threads", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.computer);
    SecondRun run(c.others, 4);
    ASSERT_TRUE(run.first) << "the first run waits";
    if (c.second_starts) {
      EXPECT_TRUE(turn_of(run.second)) << "the second run waits";
      continue;
    }
    ASSERT_TRUE(run.keeps_waiting(0)) << "the second run started";
    const auto got = run.once_others_end(4);
    EXPECT_TRUE(got) << "the second run still waits with the CPUs idle";
    EXPECT_EQ(run.turns.running(), 2u);
  }
}

// A run holding its turn counts with its four threads whatever it does: for seconds it may use
// one CPU or none (splitting its channels, loading a model that loads slowly, between the runs of
// its two channels) and then all four. Beside busy threads of another program the second run
// waits through all of it; on a quiet computer it starts, whatever the first is doing.
TEST(TranscriptionTurns, ARunHoldingItsTurnCountsInFullWhateverItDoes) {
  struct Phase {
    const char* doing;
    double cpus;  // what the first run uses
  } phases[] = {
      {"splitting its channels", 1},
      {"loading its model", 1},
      {"computing the first channel", 4},
      {"between its two channels", 0},
      {"computing the second channel", 4},
  };
  struct Case {
    const char* computer;
    double others;
    bool second_starts;
  } cases[] = {
      {"two busy threads of another program (a quarter of the CPUs)", 2, false},
      {"four busy threads of another program (half of them)", 4, false},
      {"quiet", 0.1, true},
  };
  for (const auto& c : cases) {
    for (const auto& p : phases) {
      SCOPED_TRACE(testing::Message() << c.computer << ", the first run " << p.doing);
      SecondRun run(c.others, p.cpus);
      ASSERT_TRUE(run.first);
      if (c.second_starts) {
        EXPECT_TRUE(turn_of(run.second)) << "the second run waits";
        continue;
      }
      // Three seconds of it, the second weighed again and again.
      ASSERT_TRUE(run.keeps_waiting(3)) << "the second run started";
      EXPECT_TRUE(run.once_others_end(p.cpus)) << "the second run waits once the other program ended";
    }
  }
}

// The engine this program started writes another meeting's notes on every CPU the run leaves:
// that is another program's work, as an engine the program adopted would do it, and the second
// run waits until the notes are written, with nothing else on the computer.
TEST(TranscriptionTurns, TheEngineThisProgramStartedCountsAsAnotherProgramsWork) {
  for (const double engine : {4.0, 2.0, 1.0}) {
    SCOPED_TRACE(testing::Message() << "the engine on " << engine << " CPUs");
    SecondRun run(0.1, 4, engine);
    ASSERT_TRUE(run.first);
    ASSERT_TRUE(run.keeps_waiting(2)) << "the second run started beside the engine's work";
    run.computer.set(0.1, 4, 0);  // the notes are written
    run.computer.pass(1s);
    EXPECT_TRUE(turn_of(run.second)) << "the second run waits beside an idle engine";
  }
}

// When the engine is stopped and waited for (a preparation starts it again), everything it used
// lands in the program's own time at once: no reading counts that as the program's work over its
// span, which would show every CPU free beside the busy threads of another program.
TEST(TranscriptionTurns, AnEngineWaitedForFreesNoCpuOfAnotherProgram) {
  SecondRun run(2, 4, 2);
  ASSERT_TRUE(run.first);
  ASSERT_TRUE(run.keeps_waiting(0));
  run.computer.engine_stopped();
  ASSERT_TRUE(run.keeps_waiting(3)) << "the second run started beside another program's two busy threads";
  EXPECT_TRUE(run.once_others_end(4));
}

// A run that ends leaves its CPUs to the next at once: what it used over the span counts as this
// program's, so a span that covers its end shows them as left to this program, and the next in
// line needs no fresh span.
TEST(TranscriptionTurns, ARunThatEndedLeavesItsCpusToTheNextAtOnce) {
  Computer computer;
  TranscriptionTurns turns(computer.readings(true), computer.timing());
  Runs runs(turns);
  auto first = turn_of(runs.ask());
  computer.set(0.2, 4);
  computer.pass(1s);
  auto second = turn_of(runs.ask());  // on 8 CPUs
  ASSERT_TRUE(first && second);
  computer.set(0.2, 7.8);
  auto& third = runs.ask();
  ASSERT_TRUE(waits(turns, 1, third));
  computer.pass(1s);

  // The clock stands still from here.
  first = {};
  EXPECT_TRUE(turn_of(third)) << "the next run waits for a span after the end";
}

// Runs that ask together are weighed one after another on the same reading: each run admitted
// counts with its four threads, though the reading cannot show it yet.
TEST(TranscriptionTurns, RunsAskingTogetherAreNotAllStartedOnOneIdleReading) {
  struct Case {
    unsigned cores;
    double others;  // threads other programs keep busy, before any of them started
    size_t at_once;
  } cases[] = {
      {8, 0.1, 2},
      {16, 8.1, 2},  // half the computer busy with other work
      {32, 20, 3},
      {32, 0.1, 8},  // the cores still decide
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " CPUs, " << c.others << " busy");
    Computer computer;
    computer.cores = c.cores;
    TranscriptionTurns turns(computer.readings(true), computer.timing());
    computer.set(c.others, 0);
    computer.pass(1s);
    Runs runs(turns);
    for (size_t i = 0; i < 9; ++i) runs.ask();
    ASSERT_TRUE(turns.await_waiting(9 - c.at_once)) << turns.running() << " started";
    // Held back by the readings, the first in line is weighed again and again.
    if (c.at_once * 4 < c.cores) {
      ASSERT_TRUE(computer.cpus_read.grows_by(5));
    }
    EXPECT_EQ(turns.running(), c.at_once);
    EXPECT_EQ(turns.waiting(), 9 - c.at_once);
  }
}

// A run counts in full against the memory of the moment until its tool holds the model, however
// long the model takes to load, and counts in full again between two tools; once its tool holds
// it, only what it still lacks counts. 10 GiB were free when the batch began; then another
// program keeps all but 1.9 GiB: a run of 1 GiB loads its model over three seconds, the reading
// falling as it loads, and a second run of 1 GiB never fits beside it; with 2.1 GiB left by the
// other program, it does.
TEST(TranscriptionTurns, ARunCountsInFullAgainstTheMemoryUntilItsToolHoldsTheModel) {
  Computer computer;
  computer.cores = 16;
  computer.memory = static_cast<int64_t>(10 * kGiB);
  TranscriptionTurns turns(computer.readings(), computer.timing());
  Runs runs(turns);
  auto first = turn_of(runs.ask());
  ASSERT_TRUE(first);
  int64_t others_leave = static_cast<int64_t>(kGiB + kGiB * 9 / 10);
  computer.memory = others_leave;
  auto& second = runs.ask();
  ASSERT_TRUE(waits(turns, 1, second));
  struct Step {
    const char* doing;
    std::optional<pid_t> tool;
    uint64_t holds;
  } steps[] = {
      {"splitting its channels", std::nullopt, 0},
      {"its tool started, loading nothing yet", 41, 0},
      {"a third loaded", 41, kGiB / 3},
      {"two thirds loaded", 41, kGiB * 2 / 3},
      {"loaded", 41, kGiB},
      {"between two channels", std::nullopt, 0},
      {"the second channel's tool loading", 42, kGiB / 2},
      {"the second channel's tool loaded", 42, kGiB},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.doing);
    // The run tells of its tool before the tool holds anything, and forgets it before the
    // memory it held is back.
    first.tool(step.tool);
    const int64_t available = others_leave - static_cast<int64_t>(step.holds);
    if (step.tool) computer.loads(*step.tool, step.holds, available);
    else computer.memory = available;
    computer.pass(1s);
    ASSERT_TRUE(still_waits(computer.memory_read, 3, second)) << "the second run started";
  }
  // The other program gives memory back: the second fits beside what the first holds.
  others_leave = static_cast<int64_t>(2 * kGiB + kGiB / 10);
  computer.memory = others_leave - static_cast<int64_t>(kGiB);  // the first's tool holds 1 GiB
  EXPECT_TRUE(turn_of(second)) << "the second run waits beside a run that holds all it needs";
}

// 10 GiB were free when the batch began; one run has loaded its model and another program then
// took memory until 1.5 GiB are left. Of nine runs that ask at once one more fits, however many
// CPUs and however long its model takes to load (a second each): until its tool holds it, it
// counts in full, and as it loads the reading falls by what it holds. Once the memory is back, a
// waiting run is weighed again and starts with nothing else happening.
TEST(TranscriptionTurns, RunsThatHaveNotLoadedCountAgainstTheMemoryOfTheMoment) {
  for (const unsigned cores : {16u, 64u}) {
    SCOPED_TRACE(testing::Message() << cores << " CPUs");
    Computer computer;
    computer.cores = cores;
    computer.memory = static_cast<int64_t>(10 * kGiB);
    TranscriptionTurns turns(computer.readings(), computer.timing());
    Runs runs(turns);
    auto loaded = turn_of(runs.ask());
    ASSERT_TRUE(loaded);
    loaded.tool(1);
    computer.holds(1, kSmall);
    const auto left = static_cast<int64_t>(kGiB + kGiB / 2);
    computer.memory = left;
    std::vector<std::future<TranscriptionTurns::Turn>*> asked;
    for (size_t i = 0; i < 9; ++i) asked.push_back(&runs.ask());
    ASSERT_TRUE(turns.await_waiting(8)) << turns.running() << " run at once";
    ASSERT_TRUE(computer.memory_read.grows_by(5));
    EXPECT_EQ(turns.running(), 2u);
    TranscriptionTurns::Turn second;
    for (auto* run : asked)
      if (run->wait_for(0s) == std::future_status::ready) second = run->get();
    ASSERT_TRUE(second);

    // The second run's model takes a second to load, and then another, and another: however long,
    // nobody else starts beside it.
    second.tool(2);
    for (const uint64_t holds : {kGiB / 4, kGiB / 2, kGiB}) {
      computer.loads(2, holds, left - static_cast<int64_t>(holds));
      computer.pass(1s);
      ASSERT_TRUE(computer.memory_read.grows_by(5));
      EXPECT_EQ(turns.running(), 2u) << "with " << holds << " bytes loaded";
    }
    computer.memory = static_cast<int64_t>(kGiB / 2);
    ASSERT_TRUE(computer.memory_read.grows_by(5));
    EXPECT_EQ(turns.running(), 2u);
    computer.memory = static_cast<int64_t>(kGiB + kGiB / 2);
    ASSERT_TRUE(turns.await_waiting(7)) << "no run started once the memory was back";
    ASSERT_TRUE(computer.memory_read.grows_by(5));
    EXPECT_EQ(turns.running(), 3u);
  }
}

}  // namespace
}  // namespace qv
