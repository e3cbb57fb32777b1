#pragma once
// The slot of the local engine when this program started it itself (AppState::engine): filled by
// the engine start, emptied by the exit step. An engine the program adopted is never stored, so it
// is never stopped.
#include <atomic>
#include <optional>

#include "common/guarded.h"
#include "platform/own_processes.h"
#include "platform/process.h"

namespace qv {

struct EngineSlot {
  // Its lock is held only to store or take the child, never while anything waits.
  Guarded<std::optional<Child>> child;
  // The engine, with the runners it starts, does the work an engine already running on the
  // computer would do: the readings of this program's own CPU time leave it out, as they do the
  // threads of another program. Told of every engine stored and every stop, under the child's
  // lock, so a stop's wait (which moves the engine's whole time into ours) always lies between two
  // changes; read without a lock, from any thread.
  std::atomic<LeftOut> left_out{};
};
static_assert(std::atomic<LeftOut>::is_always_lock_free, "the readings take no lock of the engine's");

// Takes the engine out of the slot (a broken lock is used all the same) and stops it: its process
// group, then the child, then it is reaped. An empty slot stops nothing. Never fails and never
// hangs on an engine that has already ended.
void stop_engine(EngineSlot& slot);

// Puts a started engine into the slot; one found there (which the caller should have stopped
// first) is stopped, never left running unowned.
void store_engine(EngineSlot& slot, Child child);

}  // namespace qv
