#pragma once
// The slot of the local engine when this program started it itself (AppState::engine): filled by
// the engine start, emptied by the exit step. An engine the program adopted is never stored, so it
// is never stopped.
#include <optional>

#include "common/guarded.h"
#include "platform/process.h"

namespace qv {

// Its lock is held only to store or take the child, never while anything waits.
using EngineSlot = Guarded<std::optional<Child>>;

// Takes the engine out of the slot (a broken lock is used all the same) and stops it: its process
// group, then the child, then it is reaped. An empty slot stops nothing. Never fails and never
// hangs on an engine that has already ended.
void stop_engine(EngineSlot& slot);

// Puts a started engine into the slot; one found there (which the caller should have stopped
// first) is stopped, never left running unowned.
void store_engine(EngineSlot& slot, Child child);

}  // namespace qv
