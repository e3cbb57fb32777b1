/*
 * Starts what window tests need and drives the running program's page. PrivateDisplay and
 * PrivateWayland start a headless X or Wayland server and record how to reach it. program_env and
 * prepared_data_folder give the program a private home with settings and placeholder files,
 * seed_meetings fills its library through a helper program, and start_program launches it.
 * PageHook connects to the program's test-hook socket and runs page scripts, one JSON line each
 * way. until() reruns a script until it gives a truthy result.
 */
#include "tests/support/window_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tests/support/test_support.h"


namespace qv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sent ahead of every script, so scripts can call q, button and press. press returns false instead
// of clicking when the button is missing or disabled, which lets until() try again.
constexpr std::string_view kPrelude = R"JS(
const q = (selector) => document.querySelector(selector);
const button = (text, within = document) =>
  [...within.querySelectorAll("button")].find((b) => b.textContent.trim() === text) ?? null;
const press = (text, within) => {
  const b = button(text, within);
  if (!b || b.disabled) return false;
  b.click();
  return true;
};
)JS";

// Follows JavaScript truthiness: null, false, 0 and "" are not outcomes, and anything else is,
// including an empty array or object.
bool is_outcome(const Json& v) {
  return !(v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
           (v.is_string() && v.get<std::string>().empty()));
}

}  // namespace

// Leaves `name` empty when Xvfb is not found, does not start, or never prints a display number.
PrivateDisplay::PrivateDisplay() {
  auto xvfb = find_in_path("Xvfb");
  if (!xvfb) return;
  SpawnOptions o;
  o.program = *xvfb;
  o.args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
  o.out = Stdio::Pipe;
  auto child = Child::spawn(o);
  if (!child) return;
  server.emplace(std::move(*child));
  std::string number;
  pollfd p{server->stdout_pipe.get(), POLLIN, 0};
  char c;
  while (::poll(&p, 1, 20000) == 1 && ::read(p.fd, &c, 1) == 1 && c != '\n') number += c;
  if (!number.empty()) name = ":" + number;
}

// Reads the children list of each thread in /proc and returns the first child whose name starts
// with the WebKit web process's name. It returns nullopt when there is no such child or the
// process is gone.
std::optional<pid_t> web_process_of(pid_t program) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(program) / "task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::string name;
      std::getline(std::ifstream(fs::path("/proc") / std::to_string(child) / "comm"), name);
      if (name.rfind("WebKitWebProces", 0) == 0) return child;  // the kernel keeps 15 letters of the name
    }
  }
  return std::nullopt;
}

// On each failure this sets `error` and returns with `env` left empty.
PrivateWayland::PrivateWayland() {
  auto weston = find_in_path("weston");
  if (!weston) {
    error = "weston is not installed (scripts/setup installs it)";
    return;
  }
  const std::string socket = "wayland-qv";
  SpawnOptions o;
  o.program = *weston;
  const auto log = runtime / "weston.log";
  o.args = {"--backend=headless-backend.so", "--socket=" + socket, "--no-config", "--width=1280", "--height=900",
            "--log=" + log.string()};
  // weston insists on a runtime folder only its user can enter: TempDir makes it so (0700).
  o.env = environment_with({{"XDG_RUNTIME_DIR", runtime.path().string()}});
  // Its shell's helper programs go with it.
  o.own_process_group = true;
  auto child = Child::spawn(o);
  if (!child) {
    error = "weston did not start: " + child.error();
    return;
  }
  server.emplace(std::move(*child));
  // It listens once its output and shell are up; nothing tells before that but the socket itself.
  if (!eventually([&] { return fs::exists(runtime / socket) || server->try_wait(); }, 20s) ||
      !fs::exists(runtime / socket)) {
    error = "weston did not open its socket within 20 s; its log:\n" + read_file(log);
    return;
  }
  // GDK_BACKEND makes GTK use Wayland, and the other two variables point it at this server's
  // socket.
  env = {{"GDK_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", socket}, {"XDG_RUNTIME_DIR", runtime.path().string()}};
}

// Drops every DISPLAY= entry, so the program is given no X display to connect to.
std::vector<std::string> without_x_display(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; });
  return env;
}

std::vector<std::string> program_env(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& extra,
                                     bool hook) {
  // Points every XDG data, cache and config folder under `home`, and HOME itself at it.
  std::vector<std::pair<std::string, std::string>> vars = {{"HOME", home.string()},
                                                           {"XDG_DATA_HOME", (home / "data").string()},
                                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                                           {"XDG_CONFIG_HOME", (home / "config").string()}};
  if (hook) vars.emplace_back("QUENLIVAR_TEST_HOOK", hook_socket(home).string());
  vars.insert(vars.end(), extra.begin(), extra.end());
  std::vector<std::string> env = environment_with(vars);
  // A hook named by the environment this test runs in never reaches a program meant to go without.
  if (!hook) std::erase_if(env, [](const std::string& e) { return e.rfind("QUENLIVAR_TEST_HOOK=", 0) == 0; });
  return env;
}

// Makes the program's data folder look set up: an empty whisper-cli, a model file of 1'000'001
// zero bytes, and settings that name that model.
fs::path prepared_data_folder(const fs::path& home) {
  const auto data = home / "data" / "com.quenlivar.app";
  fs::create_directories(data / "bin");
  fs::create_directories(data / "models");
  write_file(data / "bin" / "whisper-cli", "");
  write_file(data / "models" / "ggml-small.bin", std::string(1'000'001, '\0'));
  write_file(data / "settings.json",
             R"({"locale": "en", "transcriptLanguage": "auto", "whisperModel": "small",)"
             R"( "llmModel": "qwen2.5:7b-instruct-q4_K_M", "summaries": false, "diarize": true})");
  return data;
}

// Writes the meetings JSON beside the data folder, runs seed_library on the data folder and that
// file, and returns its stdout split into lines as ids. A run that fails to start returns the
// spawn error; a run that fails returns its stderr.
std::expected<std::vector<std::string>, std::string> seed_meetings(const fs::path& data, const std::string& json) {
  const fs::path list = data.parent_path() / "seed.json";
  write_file(list, json);
  SpawnOptions seed;
  seed.program = build_dir() / "tests" / "tools" / "seed_library";
  seed.args = {data.string(), list.string()};
  auto seeded = run_and_capture(seed);
  if (!seeded) return std::unexpected(seeded.error());
  if (!seeded->status.success()) return std::unexpected(seeded->err);
  std::vector<std::string> ids;
  // Each id ends at a newline: the output "a\nb\n" yields "a" and "b", and any text after the last
  // newline is not returned.
  for (std::size_t at = 0, end; (end = seeded->out.find('\n', at)) != std::string::npos; at = end + 1)
    ids.push_back(seeded->out.substr(at, end - at));
  return ids;
}

// The program's stderr goes to the test's own, and it gets a process group of its own so its whole
// tree can be signalled at once.
std::expected<Child, std::string> start_program(const std::vector<std::string>& env) {
  SpawnOptions options;
  options.program = bin_dir() / "quenlivar";
  options.env = env;
  options.err = Stdio::Inherit;
  options.own_process_group = true;
  return Child::spawn(options);
}

// Keeps trying to connect until `limit` passes, because the socket appears only after the program
// has started. The path must fit sun_path with room left for a terminating zero, hence the >=
// check.
std::expected<PageHook, std::string> PageHook::connect(const fs::path& socket, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.string().size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + socket.string());
  std::memcpy(addr.sun_path, socket.c_str(), socket.string().size());
  std::string last = "the program never opened its test hook at " + socket.string();
  std::optional<PageHook> hook;
  eventually([&] {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    hook.emplace(PageHook(std::move(fd)));
    return true;
  }, limit);
  if (!hook) return std::unexpected(last);
  return std::move(*hook);
}

std::expected<Json, std::string> PageHook::run(const std::string& script) {
  // The prelude and the script go out as one line, {"script": ...}, and the answer comes back as
  // one line holding "value" or "error".
  const std::string line = dump_json(Json{{"script", std::string(kPrelude) + script}}) + "\n";
  // MSG_NOSIGNAL makes a closed socket return an error instead of raising SIGPIPE, and a short
  // send also counts as the hook being gone.
  if (::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return std::unexpected(std::string("the test hook went away"));
  // The window gives a script a minute; a little more here, so its own answer arrives first.
  const auto end = std::chrono::steady_clock::now() + 70s;
  std::size_t newline;
  // Bytes after the first newline stay in buffer_ for the next call, so answers are consumed
  // strictly in order.
  while ((newline = buffer_.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
      return std::unexpected(std::string("the test hook did not answer"));
    char chunk[4096];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return std::unexpected(std::string("the test hook went away"));
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  auto answer = parse_strict(buffer_.substr(0, newline));
  buffer_.erase(0, newline + 1);
  if (!answer) return std::unexpected(answer.error());
  if (answer->contains("error")) return std::unexpected((*answer)["error"].get<std::string>());
  // A missing "value" becomes null, which until() treats as no outcome.
  return answer->value("value", Json());
}

// Reruns `script` until its value is an outcome or `limit` passes. An error on the last try is
// returned as it is; a value that never became an outcome comes back as an error that shows it.
std::expected<Json, std::string> PageHook::until(const std::string& script, std::chrono::milliseconds limit) {
  std::expected<Json, std::string> last = Json();
  eventually([&] {
    last = run(script);
    return last && is_outcome(*last);
  }, limit);
  if (last && !is_outcome(*last)) return std::unexpected("no outcome within the deadline: " + dump_json(*last));
  return last;
}

// Presses Library in the navigation, then Open once the library view is shown. The first step is
// retried for up to 150 s and the second for up to 60 s.
std::expected<void, std::string> open_first_meeting(PageHook& page) {
  if (auto library = page.until(R"(return press("Library", q("nav"));)", 150s); !library)
    return std::unexpected("no Library button: " + library.error());
  if (auto open = page.until(R"(return q("main[data-view=library]") && press("Open");)", 60s); !open)
    return std::unexpected("no meeting to open: " + open.error());
  return {};
}

}  // namespace qv::test
