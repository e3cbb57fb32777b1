// The slot of the engine this program started: what it tells the readings of the program's own
// CPU time as engines are stored and stopped.
#include "runtime/engine_child.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <stdexcept>

namespace qv {
namespace {

Child started_engine() {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  options.own_process_group = true;
  auto child = Child::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// While an engine is stored it is left out of the program's own time; each stop changes the era of
// the own times, so no span of readings covers the wait that moves the engine's time into ours.
TEST(EngineSlot, TellsTheReadingsWhichEngineToLeaveOut) {
  EngineSlot slot;
  const auto left_out = [&] { return slot.left_out.load(); };
  const auto era = [&] {
    const auto own = read_own_cpu_ticks(left_out);
    EXPECT_TRUE(own) << "no reading with no stop under way";
    return own ? own->era : uint16_t{0};
  };
  EXPECT_EQ(left_out(), LeftOut{});
  const uint16_t none = era();

  Child first = started_engine();
  const pid_t first_pid = first.pid();
  store_engine(slot, std::move(first));
  EXPECT_EQ(left_out().pid, first_pid);
  EXPECT_EQ(left_out().stopping, 0);
  const uint16_t stored = era();
  EXPECT_NE(stored, none);

  // One stored over another: the earlier one is stopped, the later one left out.
  Child second = started_engine();
  const pid_t second_pid = second.pid();
  store_engine(slot, std::move(second));
  EXPECT_NE(::kill(first_pid, 0), 0) << "the earlier engine still runs";
  EXPECT_EQ(left_out().pid, second_pid);
  EXPECT_EQ(left_out().stopping, 0);
  const uint16_t replaced = era();
  EXPECT_NE(replaced, stored);

  stop_engine(slot);
  EXPECT_EQ(left_out().pid, 0);
  EXPECT_EQ(left_out().stopping, 0);
  const uint16_t stopped = era();
  EXPECT_NE(stopped, replaced);

  // An empty slot stops nothing: the readings go on in their era.
  stop_engine(slot);
  EXPECT_EQ(era(), stopped);
}

}  // namespace
}  // namespace qv
