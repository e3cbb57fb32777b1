/*
 * Tests the real clock and ManualClock. It checks that a predicate wait ends either when the
 * predicate becomes true or at its deadline. On a ManualClock, time moves only through advance or
 * an advancing sleep, and await_waiting tells the test when a waiter is blocked. It also checks
 * poll_timeout rounding.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <future>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Sleeps = ManualClock::Sleeps;

// A flag under a mutex, waited for on `clock` from another thread.
struct Flag {
  // The mutex guards set; the waiting thread and raise both take it.
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;

  // The future's value is the wait's result: true when the flag was raised, false when the
  // deadline passed first.
  std::future<bool> wait_async(Clock& clock, Clock::SteadyTime deadline) {
    return std::async(std::launch::async, [this, &clock, deadline] {
      std::unique_lock<std::mutex> lock(mutex);
      return clock.wait_until(lock, cv, deadline, [this] { return set; });
    });
  }
  void raise() {
    std::lock_guard<std::mutex> g(mutex);
    set = true;
    cv.notify_all();
  }
};

// The five-second bound turns a wait that never ends into a test failure rather than a hang.
bool ended(std::future<bool>& f) { return f.wait_for(5s) == std::future_status::ready; }

TEST(RealClock, WaitsEndWhenReadyOrAtTheDeadline) {
  Clock& clock = real_clock();
  Flag flag;
  auto t0 = clock.steady_now();
  auto timed_out = flag.wait_async(clock, t0 + 20ms);
  ASSERT_TRUE(ended(timed_out));
  EXPECT_FALSE(timed_out.get());
  EXPECT_GE(clock.steady_now() - t0, 20ms);

  auto woken = flag.wait_async(clock, clock.steady_now() + 60s);
  flag.raise();
  ASSERT_TRUE(ended(woken));
  EXPECT_TRUE(woken.get());
  EXPECT_LT(clock.steady_now() - t0, 30s);
  // Rounds a sub-millisecond remainder up: 1500 µs gives 2 ms, and a negative timeout gives 0.
  EXPECT_EQ(clock.poll_timeout(1500us), 2ms);
  EXPECT_EQ(clock.poll_timeout(-5ms), 0ms);
}

TEST(ManualClock, MovesOnlyWhenAdvancedAndEndsWaitsAtTheirDeadline) {
  // Wall time starts 1000 hours after the epoch, so the check of now() below can see that it moves
  // together with steady time.
  ManualClock clock(Sleeps::advance, Clock::WallTime{} + 1000h);
  const auto t0 = clock.steady_now();
  EXPECT_EQ(clock.steady_now(), t0);
  Flag flag;
  auto wait = flag.wait_async(clock, t0 + 30ms);
  ASSERT_TRUE(clock.await_waiting(1, t0 + 30ms));
  clock.advance(29ms);
  // A zero timeout checks without waiting: at 29 ms the waiter is still blocked on its 30 ms
  // deadline.
  EXPECT_TRUE(clock.await_waiting(1, t0 + 30ms, 0ms));  // still waiting: its deadline has not come
  clock.advance(1ms);
  ASSERT_TRUE(ended(wait));
  EXPECT_FALSE(wait.get());
  EXPECT_EQ(clock.steady_now() - t0, 30ms);
  EXPECT_EQ(clock.now(), Clock::WallTime{} + 1000h + 30ms);
  // On this clock even an hour gives 2 ms.
  EXPECT_EQ(clock.poll_timeout(1h), 2ms);
}

TEST(ManualClock, AWakeEndsAWaitBeforeItsDeadline) {
  ManualClock clock;
  Flag flag;
  auto wait = flag.wait_async(clock, clock.steady_now() + 20s);
  ASSERT_TRUE(clock.await_waiting());
  flag.raise();
  ASSERT_TRUE(ended(wait));
  EXPECT_TRUE(wait.get());
  // Once woken, the waiter is no longer registered on the clock.
  EXPECT_FALSE(clock.await_waiting(1, Clock::SteadyTime::min(), 0ms));  // it has left the clock
  // Advancing past the old 20-second deadline must not touch the wait that has already ended.
  clock.advance(1h);                        // and nothing is woken twice
}

TEST(ManualClock, SleepsAdvanceOrWaitForTheTest) {
  ManualClock clock;
  const auto t0 = clock.steady_now();
  // In advance mode, a sleep moves the clock itself and returns at once.
  clock.sleep_for(8ms);
  EXPECT_EQ(clock.steady_now() - t0, 8ms);

  clock.set_sleeps(Sleeps::wait);
  auto sleeper = std::async(std::launch::async, [&] { clock.sleep_for(20ms); });
  // 8 ms already slept plus this 20 ms sleep puts the deadline at t0 + 28 ms.
  ASSERT_TRUE(clock.await_waiting(1, t0 + 28ms));
  clock.advance(19ms);
  EXPECT_EQ(sleeper.wait_for(0ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(sleeper.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(clock.steady_now() - t0, 28ms);
}

}  // namespace
}  // namespace qv
