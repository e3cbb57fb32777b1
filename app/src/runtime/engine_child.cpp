#include "runtime/engine_child.h"

namespace qv {
namespace {

void stop(std::optional<Child>& child) {
  if (!child) return;
  // The group first, while the engine is unreaped: its pid and group id cannot have been reused.
  child->kill_tree();
  child->wait();
  child.reset();
}

}  // namespace

void stop_engine(EngineSlot& slot) {
  std::optional<Child> child;
  {
    auto g = slot.lock();
    child = std::move(*g);
    g->reset();
  }
  stop(child);
}

void store_engine(EngineSlot& slot, Child child) {
  std::optional<Child> previous;
  {
    auto g = slot.lock();
    previous = std::move(*g);
    g->emplace(std::move(child));
  }
  stop(previous);
}

}  // namespace qv
