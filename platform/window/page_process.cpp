/*
 * Decides whether the window's page is shown again after its process ends, and words what is
 * logged and shown. PageRestarts keeps a row count: shown() must be called at each load so that
 * ended() can tell how long the page ran, and answered() marks that its script ran. The text
 * functions read the count that ended() left.
 */
#include "platform/window/page_process.h"

namespace qv::window {

namespace {

const char* reason(PageEnd why) {
  switch (why) {
    case PageEnd::Crashed:
      return "it crashed or was killed";
    case PageEnd::MemoryLimit:
      return "it went over the web view's memory limit";
    case PageEnd::Stopped:
      return "it was stopped";
  }
  // Reached only for a value outside the three enumerators, which leaves the sentence with an
  // empty reason.
  return "";
}

}  // namespace

void PageRestarts::shown() {
  shown_at_ = clock_->steady_now();
  answered_ = false;
}

bool PageRestarts::ended() {
  // The row restarts only when the page both answered and ran at least the steady time. With
  // limits of 3 and 30s, four quick ends count 1 to 4, and the fourth returns false.
  if (answered_ && clock_->steady_now() - shown_at_ >= limits_.steady) ends_ = 0;
  ++ends_;
  return ends_ <= limits_.in_a_row;
}

std::string page_end_log_line(PageEnd why, const PageRestarts& restarts, bool again) {
  std::string line = "The window's page ended: " + std::string(reason(why)) + ".";
  if (again)
    line += " Showing it again (" + std::to_string(restarts.ends()) + " of " + std::to_string(restarts.limit()) +
            " in a row).";
  return line;
}

std::string gave_up_log_line(const PageRestarts& restarts) {
  return "The window's page ended " + std::to_string(restarts.ends()) +
         " times in a row; the window shows a message instead of it.";
}

std::string gave_up_message(const PageRestarts& restarts, const std::filesystem::path& log_file) {
  return "Quenlivar can't show its page: the page's process ended " + std::to_string(restarts.ends()) +
         " times in a row.\nWork already started goes on; a running recording is kept when you close the "
         "window.\nThe log is " + log_file.string();
}

}  // namespace qv::window
