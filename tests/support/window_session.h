#pragma once
// What the window tests share: a private X display, the program started on a fresh home with the
// window's test hook, and the hook's client, which runs scripts in the page and waits on their
// outcomes with deadlines, so the tests find the page's parts by role and text, never by pixel
// position.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qv::test {

// Polls `pred` until it holds or `limit` has passed; the last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// A private Xvfb, so no other test's window lies over ours. `name` (":N") is empty when it did
// not start.
struct PrivateDisplay {
  std::optional<Child> server;
  std::string name;
  PrivateDisplay();
};

// The program's web process (WebKit's WebKitWebProcess among its children), when it has one.
std::optional<pid_t> web_process_of(pid_t program);

// A private headless Wayland compositor (weston) in a runtime folder of its own, as the X11 tests
// have their own Xvfb. It renders nothing itself: a desktop session where no GPU renders. `env` puts
// a program on it through GTK's Wayland backend; empty when it did not start (`error` says why).
// A program meant for it must not be handed a DISPLAY too (see without_x_display).
struct PrivateWayland {
  TempDir runtime;
  std::optional<Child> server;
  std::vector<std::pair<std::string, std::string>> env;
  std::string error;
  PrivateWayland();
};

// `env` less DISPLAY: a program that cannot fall back to an X server.
std::vector<std::string> without_x_display(std::vector<std::string> env);

// Where the program's test hook listens in a test's home.
inline std::filesystem::path hook_socket(const std::filesystem::path& home) { return home / "hook"; }

// The program's environment on the fresh home `home`: ours, with HOME and the XDG folders inside
// it, `extra` (DISPLAY, PULSE_SERVER, ...), and unless `hook` is false the test hook's socket at
// hook_socket(home).
std::vector<std::string> program_env(const std::filesystem::path& home,
                                     const std::vector<std::pair<std::string, std::string>>& extra = {},
                                     bool hook = true);

// The data folder of a computer that needs no download, whose user chose transcription only.
std::filesystem::path prepared_data_folder(const std::filesystem::path& home);

// Writes the meetings of `json` (see tests/tools/seed_library.cpp) into the data folder; their ids,
// or what the seeding tool said.
std::expected<std::vector<std::string>, std::string> seed_meetings(const std::filesystem::path& data,
                                                                  const std::string& json);

// The desktop program, in a process group of its own.
std::expected<Child, std::string> start_program(const std::vector<std::string>& env);

// The client of the window's test hook. Every script is the body of an async function; these are
// in scope beside the page's own globals:
//   q(selector)               the first element that matches, or null
//   button(text, within)      the first button whose text is `text`, inside `within` (default: the page)
//   press(text, within)       clicks that button; true once it was there to click
class PageHook {
 public:
  // Connects once the program has opened the hook, within `limit`.
  static std::expected<PageHook, std::string> connect(const std::filesystem::path& socket,
                                                      std::chrono::milliseconds limit);
  // The script's result, or its error text.
  std::expected<Json, std::string> run(const std::string& script);
  // Runs the script until it gives an outcome (anything but false, null, 0 or ""), within `limit`:
  // that outcome, or the last error, or "no outcome within the deadline: <last result>".
  std::expected<Json, std::string> until(const std::string& script, std::chrono::milliseconds limit);

 private:
  explicit PageHook(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::string buffer_;
};

// Library, then the Open of the library's first meeting, each pressed once it shows (the preparation
// at start may take a while); the error names the step that never came.
std::expected<void, std::string> open_first_meeting(PageHook& page);

}  // namespace qv::test
