// The PulseAudio layer without a server: error texts, and that every wait ends at its deadline
// or when cancelled, on both kinds of main loop.
#include <gtest/gtest.h>

#include <thread>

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
  auto t0 = Clock::now();
  EXPECT_EQ(loop.wait([] { return false; }, t0 + 40ms), WaitEnd::timed_out);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 40ms);
  EXPECT_LT(took, 1s);

  std::atomic<bool> cancel{true};
  EXPECT_EQ(loop.wait([] { return false; }, Clock::now() + 10s, &cancel), WaitEnd::cancelled);

  int polls = 0;
  EXPECT_EQ(loop.wait([&] { return ++polls > 1; }, Clock::now() + 10s), WaitEnd::done);
}

TEST(MainLoops, PollLoopWaitsEndAtTheDeadlineOrWhenCancelled) {
  auto loop = PollLoop::create();
  ASSERT_TRUE(loop);
  expect_deadlines(*loop);
}

TEST(MainLoops, ThreadedLoopWaitsEndAtTheDeadlineOrWhenCancelled) {
  auto loop = ThreadedLoop::start();
  ASSERT_TRUE(loop);
  expect_deadlines(*loop);
}

TEST(MainLoops, PollLoopSeesACancelWithinOneSlice) {
  auto loop = PollLoop::create();
  ASSERT_TRUE(loop);
  std::atomic<bool> cancel{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    cancel = true;
  });
  auto t0 = Clock::now();
  EXPECT_EQ(loop->wait([] { return false; }, t0 + 10s, &cancel), WaitEnd::cancelled);
  setter.join();
  EXPECT_LT(Clock::now() - t0, 2s);
}

}  // namespace
}  // namespace qv::pulse
