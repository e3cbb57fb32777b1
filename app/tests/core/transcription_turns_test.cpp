// The turns of the heavy transcription steps: how many may run at once, in which order the
// others get theirs, and a wait that a stop request ends.
#include "core/transcription_turns.h"

#include <gtest/gtest.h>

#include <atomic>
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

// Readings that the test moves: the CPUs and the memory available right now.
struct Computer {
  std::atomic<unsigned> cores{8};
  std::atomic<int64_t> memory{-1};  // -1: unknown

  TranscriptionTurns::Readings readings() {
    TranscriptionTurns::Readings r;
    r.cores = [this] { return cores.load(); };
    r.available_memory = [this]() -> std::optional<uint64_t> {
      const int64_t m = memory.load();
      return m < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(m));
    };
    return r;
  }
};

// Takes a turn on a thread of its own; the turn comes back through the future.
std::future<TranscriptionTurns::Turn> take_async(TranscriptionTurns& turns, std::stop_token stop = {},
                                                 uint64_t bytes = kSmall) {
  return std::async(std::launch::async, [&turns, stop, bytes] { return turns.take(stop, bytes); });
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

// The memory the running turns were counted for is theirs already, so a waiter is weighed against
// what is available now plus what they hold.
TEST(TranscriptionTurns, TheMemoryAvailableNowDecidesAtEachTurn) {
  Computer computer;
  computer.cores = 16;  // four by the CPUs
  computer.memory = static_cast<int64_t>(2 * kGiB + kGiB / 2);
  TranscriptionTurns turns(computer.readings());
  auto first = turns.take({}, kSmall);
  ASSERT_TRUE(first);
  computer.memory = static_cast<int64_t>(kGiB + kGiB / 2);  // the run has loaded its model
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

}  // namespace
}  // namespace qv
