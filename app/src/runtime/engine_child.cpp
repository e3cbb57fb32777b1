#include "runtime/engine_child.h"

namespace qv {
namespace {

// With the child's lock held: the engine now in the slot, and a stop that begins (+1), ends (-1)
// or neither (0).
void tell(EngineSlot& slot, const std::optional<Child>& held, int stops) {
  LeftOut told = slot.left_out.load();
  told.pid = held ? held->pid() : 0;
  told.stopping = static_cast<uint16_t>(told.stopping + stops);
  ++told.changes;
  slot.left_out.store(told);
}

// `child`, taken out of the slot and told as being stopped.
void stop(EngineSlot& slot, std::optional<Child>& child) {
  if (!child) return;
  // The group first, while the engine is unreaped: its pid and group id cannot have been reused.
  child->kill_tree();
  child->wait();
  child.reset();
  auto g = slot.child.lock();
  tell(slot, *g, -1);
}

}  // namespace

void stop_engine(EngineSlot& slot) {
  std::optional<Child> child;
  {
    auto g = slot.child.lock();
    child = std::move(*g);
    g->reset();
    if (child) tell(slot, *g, +1);
  }
  stop(slot, child);
}

void store_engine(EngineSlot& slot, Child child) {
  std::optional<Child> previous;
  {
    auto g = slot.child.lock();
    previous = std::move(*g);
    g->emplace(std::move(child));
    tell(slot, *g, previous ? +1 : 0);
  }
  stop(slot, previous);
}

}  // namespace qv
