// The PulseAudio layer without a server: error texts, and that every wait ends at its deadline
// or when cancelled, on both kinds of main loop.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

#include <pulse/def.h>
#include <pulse/error.h>

#include "platform/pulse/main_loop.h"
#include "platform/pulse/pulse_error.h"

namespace qv::pulse {
namespace {

using namespace std::chrono_literals;

TEST(PulseError, UsesTheLibrarysSentences) {
  EXPECT_EQ(make_error(PA_ERR_CONNECTIONREFUSED).text, "Connection refused");
  EXPECT_EQ(make_error(PA_ERR_CONNECTIONREFUSED).code, 6);
  EXPECT_EQ(error_text(PA_ERR_KILLED), "Entity killed");
  EXPECT_EQ(error_text(PA_ERR_NOENTITY), "No such entity");
  EXPECT_EQ(error_text(PA_ERR_TIMEOUT), "Timeout");
  EXPECT_EQ(error_text(kCancelled), "Cancelled");
}

template <class Loop>
void expect_deadlines(Loop& loop) {
  LoopLock lock(loop);
  Clock& clock = loop.clock();
  auto t0 = clock.steady_now();
  EXPECT_EQ(loop.wait([] { return false; }, t0 + 40ms), WaitEnd::timed_out);
  auto took = clock.steady_now() - t0;
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 1s);

  std::atomic<bool> cancel{true};
  EXPECT_EQ(loop.wait([] { return false; }, clock.steady_now() + 10s, &cancel), WaitEnd::cancelled);

  int polls = 0;
  EXPECT_EQ(loop.wait([&] { return ++polls > 1; }, clock.steady_now() + 10s), WaitEnd::done);
}

// A wait of 10 s on the loop's manual clock ends as soon as the test moves that clock past it.
template <class Loop>
void expect_deadline_on_its_clock(Loop& loop, ManualClock& clock) {
  auto waited = std::async(std::launch::async, [&, deadline = clock.steady_now() + 10s] {
    LoopLock lock(loop);
    return loop.wait([] { return false; }, deadline);
  });
  clock.advance(10s);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), WaitEnd::timed_out);
}

TEST(MainLoops, PollLoopWaitsEndAtTheDeadlineOrWhenCancelled) {
  auto loop = PollLoop::create();
  ASSERT_TRUE(loop);
  expect_deadlines(*loop);
  ManualClock clock;
  auto manual = PollLoop::create(clock);
  ASSERT_TRUE(manual);
  expect_deadline_on_its_clock(*manual, clock);
}

TEST(MainLoops, ThreadedLoopWaitsEndAtTheDeadlineOrWhenCancelled) {
  auto loop = ThreadedLoop::start();
  ASSERT_TRUE(loop);
  expect_deadlines(*loop);
  ManualClock clock;
  auto manual = ThreadedLoop::start(clock);
  ASSERT_TRUE(manual);
  expect_deadline_on_its_clock(*manual, clock);
}

TEST(MainLoops, PollLoopSeesACancelWithinOneSlice) {
  auto loop = PollLoop::create();
  ASSERT_TRUE(loop);
  std::atomic<bool> cancel{false};
  std::promise<void> waiting;
  bool looked = false;
  std::thread setter([&, began = waiting.get_future()] {
    began.wait();
    cancel = true;
  });
  auto t0 = loop->clock().steady_now();
  // The first look at `done` tells the setter that the wait has begun.
  auto done = [&] {
    if (!std::exchange(looked, true)) waiting.set_value();
    return false;
  };
  EXPECT_EQ(loop->wait(done, t0 + 10s, &cancel), WaitEnd::cancelled);
  setter.join();
  EXPECT_LT(loop->clock().steady_now() - t0, 2s);
}

}  // namespace
}  // namespace qv::pulse
