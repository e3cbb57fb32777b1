#pragma once
// Starting a thread without letting an exception out: a system that cannot give one more thread
// is an answer our servers give their client, never the end of the program.
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace qv {

// The thread running `work`, or the system's text when none could be started.
std::expected<std::thread, std::string> start_thread(std::function<void()> work);

// The same, let go at once; false when none could be started.
bool start_detached_thread(std::function<void()> work);

}  // namespace qv
