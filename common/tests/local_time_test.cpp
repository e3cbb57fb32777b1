#include "common/local_time.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The time read is the clock's: a test that gives its own clock sees its own moment, to the millisecond.
TEST(LocalTime, NowIsTheGivenClocksTime) {
  ManualClock clock(ManualClock::Sleeps::advance, Clock::WallTime{} + 1'700'000'000'123ms);
  EXPECT_EQ(now_ms(clock), 1'700'000'000'123);
  EXPECT_EQ(format_local_now("%Y-%m-%d %H:%M:%S", clock), format_local_time(clock.now(), "%Y-%m-%d %H:%M:%S"));
  clock.advance(61s);
  EXPECT_EQ(now_ms(clock), 1'700'000'061'123);
  EXPECT_EQ(format_local_now("%M:%S", clock), format_local_time(Clock::WallTime{} + 1'700'000'061s, "%M:%S"));
  // The system's clock by default.
  const int64_t before = now_ms(real_clock());
  EXPECT_LE(before, now_ms());
}

}  // namespace
}  // namespace qv
