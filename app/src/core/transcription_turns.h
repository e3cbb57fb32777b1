#pragma once
// The turns of the heavy transcription steps (whisper-cli, then speaker separation) across the
// whole program: the processing jobs and the Meeting view's own Transcribe. Past a few at once
// the program's threads only wait on each other, the batch ends far later than one after another,
// and the memory of a few runs of a large model exceeds what a laptop holds. So a run first takes
// a turn; the others wait in the order they were asked for.
//
// Memory: a batch is weighed against the memory available when it began, that is when no run held
// a turn. A run that has just taken its turn has loaded nothing yet, and one that has loaded its
// model is already missing from the reading, so the reading of the moment cannot say what the
// runs holding a turn will take. It can only say less: a new run must also fit in it, so memory
// that other programs take meanwhile counts at once.
//
// Order: a page command that transcribes keeps a place in the line from the moment it arrives, so
// a meeting asked for later never runs first, even when its thread reaches the line earlier.
//
// The lock is a leaf: it is taken under none of AppState's other locks, and nothing else is taken
// under it. A stop request that ends a wait (a deletion raises it under the library lock) wakes
// the waiters through the condition variable alone, never through this lock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

namespace qv {

// whisper-cli runs with four threads: more runs than cores / 4 only take turns on the CPUs, and
// slower. How many may run at once on `cores` CPUs with `memory_for_runs` bytes left for the runs
// (nullopt: unknown, the cores alone decide), each holding `bytes_per_run`: never fewer than one,
// so a computer short of memory still transcribes, one meeting at a time.
unsigned turns_allowed(unsigned cores, std::optional<uint64_t> memory_for_runs, uint64_t bytes_per_run);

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
  };
  // usable_cores (else what the standard library reports) and available_memory_bytes.
  static Readings system_readings();

  explicit TranscriptionTurns(Readings readings = system_readings());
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

   private:
    friend class TranscriptionTurns;
    Turn(TranscriptionTurns* owner, uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    void release() noexcept;
    TranscriptionTurns* owner_ = nullptr;
    uint64_t bytes_ = 0;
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
  // With `mutex_` held: whether the first in line has asked for its turn and may run now, and how
  // many in line have asked.
  bool first_may_run() const;
  size_t asked() const;

  mutable std::mutex mutex_;
  // Told of every change: a waiter joining or leaving the line, a turn given back.
  mutable std::condition_variable_any changed_;
  std::list<Waiter> line_;  // in the order the places were kept
  size_t running_ = 0;
  uint64_t running_bytes_ = 0;  // what the runs holding a turn were counted for (at most 2^64 - 1)
  // The memory available when the first of the runs now holding a turn took it; nullopt: unknown,
  // or no run holds a turn.
  std::optional<uint64_t> memory_at_start_;
  Readings readings_;
};

}  // namespace qv
