#pragma once
// A door for the window tests only. With QUENLIVAR_TEST_HOOK naming a socket path, the window
// listens there and runs each script it receives in its page, handing back the result, so a test
// drives the page by its elements (a button found by its text, a player's state) and waits on
// outcomes, instead of clicking pixel positions after fixed sleeps. A normal start has no such
// variable, and then there is no door at all: start() refuses.
//
// On the socket, one JSON line per request, {"script": "<body of an async function>"}, and one
// JSON line per answer, {"value": <its result as JSON>} or {"error": "<text>"}. Scripts run as
// the program's own, like a user's action (a media element may start playing).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/env.h"
#include "common/json.h"
#include "platform/acceptor.h"

namespace qv::window {

inline constexpr const char* kTestHookVariable = "QUENLIVAR_TEST_HOOK";

// Runs a script in the page and waits for its result (null for undefined) or its error text.
using PageScriptRunner = std::function<std::expected<Json, std::string>(const std::string& script)>;

class TestHook {
 public:
  // Refused with "the test hook is off: QUENLIVAR_TEST_HOOK is not set" when `env` lacks the
  // variable, and with the system's text when its socket cannot be made. A socket left at the path
  // by an earlier run is replaced; any other file there is not.
  static std::expected<std::unique_ptr<TestHook>, std::string> start(const EnvReader& env, PageScriptRunner run);
  // Stops listening and removes the socket.
  ~TestHook();
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

 private:
  TestHook() = default;
  void answer(int fd, int stopping);

  std::filesystem::path path_;
  PageScriptRunner run_;
  std::unique_ptr<Acceptor> acceptor_;
};

// One line of the hook's protocol answered: the request parsed, the script run, the answer line
// (without its newline) made.
std::string answer_hook_line(const std::string& line, const PageScriptRunner& run);

}  // namespace qv::window
