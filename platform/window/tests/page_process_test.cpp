// How often in a row the window shows its page again when the page's process ends, and what it
// writes and shows when it gives up.
#include "platform/window/page_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::window {
namespace {

using namespace std::chrono_literals;

// One page shown: whether it sent a command, how long it ran, and what the end decided.
struct Life {
  // Whether answered() is called during this life, before its time passes.
  bool answered;
  // How far the manual clock moves between shown() and ended().
  std::chrono::milliseconds ran;
  // What ended() is expected to return for this life.
  bool shown_again;
};

struct Case {
  const char* name;
  std::vector<Life> lives;
};

TEST(PageRestarts, ShowsThePageAgainABoundedNumberOfTimesInARow) {
  // With 3 in a row and 30s steady, a fourth counted end returns false. In the second case the
  // last life answered but ran 29'999ms, short of 30s, so the count reaches 4.
  const PageRestartLimits limits{3, 30s};
  const std::vector<Case> cases = {
      {"ends at once, every time: three times shown again, then not",
       {{false, 0ms, true}, {false, 0ms, true}, {false, 0ms, true}, {false, 0ms, false}}},
      {"a page that answered but ended soon after counts in the row",
       {{true, 5s, true}, {true, 29s, true}, {true, 1s, true}, {true, 29'999ms, false}}},
      {"a page that ran long without ever answering counts in the row",
       {{false, 60s, true}, {false, 60s, true}, {false, 60s, true}, {false, 60s, false}}},
      {"a page that answered and ran its while starts a new row",
       {{false, 0ms, true}, {false, 0ms, true}, {true, 30s, true}, {false, 0ms, true}, {false, 0ms, true},
        {false, 0ms, false}}},
      {"each end after a steady page is the first of its row",
       {{true, 40s, true}, {true, 40s, true}, {true, 40s, true}, {true, 40s, true}, {true, 40s, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    PageRestarts restarts(limits, clock);
    // shown() must come before the first end so that the run time is measured from a known point.
    restarts.shown();
    for (size_t i = 0; i < c.lives.size(); ++i) {
      const Life& life = c.lives[i];
      if (life.answered) restarts.answered();
      clock.advance(life.ran);
      EXPECT_EQ(restarts.ended(), life.shown_again) << "end " << i + 1;
      // shown() is called again after every end, as the window does when it loads the page anew.
      restarts.shown();
    }
  }
}

TEST(PageRestarts, SaysEachEndAndTheGivingUpExactly) {
  ManualClock clock;
  // With a limit of 1, the first end counts 1 and is shown again, and the second counts 2 and is
  // refused, so the texts say 2.
  PageRestarts restarts({1, 30s}, clock);
  restarts.shown();
  ASSERT_TRUE(restarts.ended());
  EXPECT_EQ(page_end_log_line(PageEnd::Crashed, restarts, true),
            "The window's page ended: it crashed or was killed. Showing it again (1 of 1 in a row).");
  restarts.shown();
  ASSERT_FALSE(restarts.ended());
  EXPECT_EQ(page_end_log_line(PageEnd::MemoryLimit, restarts, false),
            "The window's page ended: it went over the web view's memory limit.");
  EXPECT_EQ(gave_up_log_line(restarts), "The window's page ended 2 times in a row; the window shows a message instead of it.");
  EXPECT_EQ(gave_up_message(restarts, "/home/me/.local/share/com.quenlivar.app/logs/quenlivar.log"),
            "Quenlivar can't show its page: the page's process ended 2 times in a row.\n"
            "Work already started goes on; a running recording is kept when you close the window.\n"
            "The log is /home/me/.local/share/com.quenlivar.app/logs/quenlivar.log");
}

}  // namespace
}  // namespace qv::window
