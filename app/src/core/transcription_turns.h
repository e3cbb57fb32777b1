#pragma once
// The turns of the heavy transcription steps (whisper-cli, then speaker separation) across the
// whole program: the processing jobs and the Meeting view's own Transcribe. Past a few at once
// the program's threads only wait on each other, the batch ends far later than one after another,
// and the memory of a few runs of a large model exceeds what a laptop holds. So a run first takes
// a turn; the others wait in the order they were asked for.
//
// The first run always starts: a computer that is always busy still transcribes, one meeting at a
// time. A run beyond the first must also find room:
//
// CPU: whisper-cli's four threads wait for each other at every step of the model, so a thread that
// loses its CPU to other work holds its partners back, step after step: two runs beside a few busy
// threads of another program end many times later than one after another. So a further run starts
// only when the CPUs that other programs leave to this one, over the last second or so, hold the
// threads of every run holding a turn and its own. What other programs leave is measured apart
// from this program's own work (IdleCpuSampler), so it does not matter whether a run holding a
// turn is computing, splitting its channels, loading its model or between two channels: each
// counts with its four threads all the same. The local engine counts as another program's work
// even when this program started it: notes it writes on every core slow a run beside it as much
// as an engine the program adopted would.
//
// Memory: a batch is weighed against the memory available when it began, that is when no run held
// a turn. Each further run must also fit in the memory available at the moment, beside what the
// runs holding a turn still lack: what each was counted for, less what its tool (whisper-cli or
// the speaker tool, whose pid the run tells its turn) already holds. A run whose tool has not
// loaded its model, however long that takes, or that is between two tools, counts in full; one
// that has loaded is already missing from the reading and counts nothing twice. Memory that other
// programs take meanwhile counts at once.
//
// The readings change without telling anyone: the first in line, while they hold it back, is
// weighed again every `TurnTiming::reweigh`.
//
// Order: a page command that transcribes keeps a place in the line from the moment it arrives, so
// a meeting asked for later never runs first, even when its thread reaches the line earlier.
//
// The lock is a leaf: it is taken under none of AppState's other locks, and nothing else is taken
// under it (the readings take only locks of their own). A stop request that ends a wait (a
// deletion raises it under the library lock) wakes the waiters through the condition variable
// alone, never through this lock.
//
// It must outlive every place and turn of its line: one that goes later would touch it after its
// end. It says so on standard error when it ends with any left, so the fault shows without a
// sanitizer.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/clock.h"
#include "platform/idle_cpus.h"

namespace qv {

// whisper-cli runs with four threads: more runs than cores / 4 only take turns on the CPUs, and
// slower. How many may run at once on `cores` CPUs with `memory_for_runs` bytes left for the runs
// (nullopt: unknown, the cores alone decide), each holding `bytes_per_run`: never fewer than one,
// so a computer short of memory still transcribes, one meeting at a time.
unsigned turns_allowed(unsigned cores, std::optional<uint64_t> memory_for_runs, uint64_t bytes_per_run);

// The times the turns keep to; tests shorten them.
struct TurnTiming {
  // How often the first in line is weighed again while the readings hold it back (in real time:
  // it waits on a condition variable that a stop request also wakes).
  std::chrono::milliseconds reweigh{100};
};

class TranscriptionTurns {
  struct Waiter {
    bool asked = false;  // false: a place kept for a run that has not asked for its turn yet
    uint64_t bytes = 0;
  };

 public:
  // What the computer offers, read anew whenever a waiter is considered, so a change of the CPU
  // mask or of the memory that other programs hold counts at the next turn.
  struct Readings {
    std::function<unsigned()> cores;                            // the CPUs this process may run on
    std::function<std::optional<uint64_t>()> available_memory;  // what new work can have; nullopt: unknown
    // The CPUs (of those this process may run on) that other programs left idle over the last
    // second or so; nullopt: no such reading yet, or none to be had, and no run beyond the first
    // starts. Empty: not known, and the cores alone decide.
    std::function<std::optional<IdleCpus>()> idle_cpus;
    // What a tool a run started (by its pid) holds in memory, with what it started itself;
    // nullopt, or empty: nothing known, and the run counts in full.
    std::function<std::optional<uint64_t>(pid_t)> tool_memory;
  };
  // usable_cores (else what the standard library reports), available_memory_bytes, an
  // IdleCpuSampler on `clock` that leaves the child `left_out` tells of (the local engine this
  // program started) out of this program's own CPU time, and read_child_resident_bytes.
  // `left_out` is called from the turns' readings, under their lock: it must take none itself.
  static Readings system_readings(Clock* clock = &real_clock(), std::function<LeftOut()> left_out = {});

  explicit TranscriptionTurns(Readings readings = system_readings(), TurnTiming timing = {});
  ~TranscriptionTurns();
  TranscriptionTurns(const TranscriptionTurns&) = delete;
  TranscriptionTurns& operator=(const TranscriptionTurns&) = delete;

  // A turn held: given back when it goes, on every way out. An empty one holds nothing.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    explicit operator bool() const { return owner_ != nullptr; }

    // The run has started its tool as `pid`: what that holds in memory is what the run no longer
    // lacks. nullopt once the tool has ended (told before its pid can name another process, or
    // at once after it is waited for): the run counts in full again until it starts the next.
    void tool(std::optional<pid_t> pid);

   private:
    friend class TranscriptionTurns;
    Turn(TranscriptionTurns* owner, uint64_t id) : owner_(owner), id_(id) {}
    void release() noexcept;
    TranscriptionTurns* owner_ = nullptr;
    uint64_t id_ = 0;  // of its entry in `admitted_`
  };

  // A place in the line kept for a run that has not asked for its turn yet: those behind it wait
  // until it asks (take) or goes. Given up when it goes unused, on every way out. An empty one
  // keeps nothing.
  class Place {
   public:
    // Not defaulted: the default arguments below need it before this class is complete.
    Place() noexcept {}
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class TranscriptionTurns;
    Place(TranscriptionTurns* owner, std::list<Waiter>::iterator at) : owner_(owner), at_(at) {}
    void give_up() noexcept;
    TranscriptionTurns* owner_ = nullptr;
    std::list<Waiter>::iterator at_;
  };

  // A place at the end of the line, for a run that will ask for its turn later.
  Place keep_place();

  // Waits until every earlier place in the line has had its turn or gone and a run of
  // `bytes_per_run` more fits, and takes it. With a place of this line the run waits there; else
  // it joins the end. An empty turn, at once, when `stop` is raised before or while it waits: the
  // waiter leaves the line and those behind it move up.
  Turn take(const std::stop_token& stop, uint64_t bytes_per_run, Place place = {});

  // How many runs hold a turn, how many wait for one, and how many places are kept for runs that
  // have not asked yet.
  size_t running() const;
  size_t waiting() const;
  size_t places() const;
  // Blocks, in real time, until at least `count` wait for a turn: true, or false when `limit`
  // passes first. A test calls it to know that a run it started has joined the line.
  bool await_waiting(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The program never calls it: tests that go through AppState's own turns decide the limit.
  void replace_readings(Readings readings);

 private:
  // A run holding a turn: what it was counted for, and the tool it runs now.
  struct Admitted {
    uint64_t bytes = 0;
    std::optional<pid_t> tool;
  };
  // What the first in line may do now.
  enum class Verdict {
    run,
    wait,             // until the line or the turns change
    wait_for_readings  // and weighed again every `reweigh`: the readings held it back
  };

  // With `mutex_` held: what the first in line may do, whether memory and the CPUs leave room for
  // a run beside those holding a turn, and how many in line have asked.
  Verdict weigh_first() const;
  bool memory_holds(uint64_t bytes) const;
  bool cpus_hold() const;
  size_t asked() const;
  // With `mutex_` held: something a waiter weighs has changed.
  void changed() { ++changes_; }

  mutable std::mutex mutex_;
  // Told of every change: a waiter joining or leaving the line, a turn given back.
  mutable std::condition_variable_any changed_;
  uint64_t changes_ = 0;    // counts them, so a timed wait tells a change from its period passing
  std::list<Waiter> line_;  // in the order the places were kept
  std::map<uint64_t, Admitted> admitted_;  // the runs holding a turn, by the id of their Turn
  uint64_t next_id_ = 0;
  uint64_t running_bytes_ = 0;  // what the runs holding a turn were counted for (at most 2^64 - 1)
  // The memory available when the first of the runs now holding a turn took it; nullopt: unknown,
  // or no run holds a turn.
  std::optional<uint64_t> memory_at_start_;
  Readings readings_;
  TurnTiming timing_;
};

}  // namespace qv
