#pragma once
// When the page's process ends (a crash of the renderer, the out-of-memory killer during a heavy
// batch), the window shows the page again, a few times in a row. A page that keeps ending would
// flicker for good, and a window left empty tells nothing: past the limit the window shows a
// message of its own, saying what happened and where the log is. The program's work never waits
// on the page (answers and events only queue for it), so recording and transcription go on.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/clock.h"

namespace qv::window {

struct PageRestartLimits {
  // How many times in a row the page is shown again.
  int in_a_row = 3;
  // An end starts a new row only when the page before it had sent a command and had run this
  // long: a page that ends again while it starts, or soon after, would end again each time.
  std::chrono::milliseconds steady = std::chrono::seconds(30);
};

// Why the page's process ended, as the web view tells it. The out-of-memory killer's SIGKILL is a
// crash to it.
enum class PageEnd { Crashed, MemoryLimit, Stopped };

// Counts the page's ends in a row. Used on the window's main thread only.
class PageRestarts {
 public:
  explicit PageRestarts(PageRestartLimits limits = {}, Clock& clock = real_clock())
      : limits_(limits), clock_(&clock) {}
  // The page starts to load: at start, and each time it is shown again.
  void shown();
  // The page sent a command: its script runs.
  void answered() { answered_ = true; }
  // The page's process ended: true when the page is to be shown again, false once the ends in a
  // row pass the limit.
  bool ended();
  // The ends in a row, the last one counted.
  int ends() const { return ends_; }
  int limit() const { return limits_.in_a_row; }

 private:
  PageRestartLimits limits_;
  Clock* clock_;
  Clock::SteadyTime shown_at_{};
  bool answered_ = false;
  int ends_ = 0;
};

// The log's line for one end; `again` adds that the page is shown again, and how often in a row.
std::string page_end_log_line(PageEnd why, const PageRestarts& restarts, bool again);
// The log's line when the window gives up showing the page.
std::string gave_up_log_line(const PageRestarts& restarts);
// What the window shows instead of the page once it gave up.
std::string gave_up_message(const PageRestarts& restarts, const std::filesystem::path& log_file);

}  // namespace qv::window
