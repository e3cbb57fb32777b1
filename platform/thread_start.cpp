/*
 * std::thread's constructor throws std::system_error when no thread can be started. start_thread
 * turns that into the error text, and start_detached_thread turns it into false.
 */
#include "platform/thread_start.h"

#include <system_error>

namespace qv {

std::expected<std::thread, std::string> start_thread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool start_detached_thread(std::function<void()> work) {
  auto thread = start_thread(std::move(work));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace qv
