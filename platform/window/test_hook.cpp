/*
 * Serves the window tests' Unix socket, which is open only when the environment names its path.
 * start() binds the socket owner-only, then hands each accepted connection to answer() on the
 * acceptor's thread. answer() splits what it receives into newline-ended lines and passes each to
 * answer_hook_line, which runs the script through the PageScriptRunner and sends back one JSON
 * line. Destruction stops the acceptor before the socket file is removed.
 */
#include "platform/window/test_hook.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io_error.h"
#include "platform/http_wire.h"

namespace qv::window {

namespace {

// Caps the unfinished line held in the buffer at 1 MiB. Past that, answer() drops the connection.
constexpr std::size_t kMaxLine = 1u << 20;

// A stale socket of an earlier run goes; anything else at the path stays and the bind fails.
void remove_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace

std::string answer_hook_line(const std::string& line, const PageScriptRunner& run) {
  auto request = parse_strict(line);
  // The default error covers JSON that parsed but is not an object with a string "script", for
  // example {"script": 5}.
  std::expected<Json, std::string> result = std::unexpected(std::string("expected {\"script\": text}"));
  if (request && request->is_object() && request->contains("script") && (*request)["script"].is_string())
    result = run((*request)["script"].get<std::string>());
  else if (!request)
    result = std::unexpected(request.error());
  return dump_json(result ? Json{{"value", *result}} : Json{{"error", result.error()}});
}

std::expected<std::unique_ptr<TestHook>, std::string> TestHook::start(const EnvReader& env, PageScriptRunner run) {
  auto path = env(kTestHookVariable);
  if (!path || path->empty())
    return std::unexpected(std::string("the test hook is off: ") + kTestHookVariable + " is not set");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test is >= because sun_path needs a byte left for the terminating NUL, which the zeroed
  // addr provides.
  if (path->size() >= sizeof addr.sun_path) return std::unexpected("the test hook's path is too long: " + *path);
  std::memcpy(addr.sun_path, path->data(), path->size());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(io_error_text(errno));
  remove_stale_socket(*path);
  // From here on a failure removes the socket again (and only a socket).
  std::unique_ptr<TestHook> hook(new TestHook);
  hook->path_ = *path;
  hook->run_ = std::move(run);
  // chmod follows bind because bind is what creates the socket file. Mode 0600 lets only the owner
  // connect, and the backlog is 4.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path->c_str(), 0600) != 0 || ::listen(listener.get(), 4) != 0)
    return std::unexpected("couldn't open the test hook at " + *path + ": " + io_error_text(errno));
  // One connection at a time, on the acceptor's thread: a test holds one and sends its scripts in turn.
  auto acceptor = Acceptor::start(std::move(listener), [h = hook.get()](UniqueFd conn, int stopping) {
    // The raw pointer is valid for as long as the acceptor runs, because the hook owns the
    // acceptor and resets it first when destroyed.
    h->answer(conn.get(), stopping);
  });
  if (!acceptor) return std::unexpected(acceptor.error());
  hook->acceptor_ = std::move(*acceptor);
  return hook;
}

TestHook::~TestHook() {
  // Stopping the acceptor first ends any answer() still running before run_ and path_ go away.
  acceptor_.reset();
  if (!path_.empty()) remove_stale_socket(path_);
}

void TestHook::answer(int fd, int stopping) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    // Waits on the connection and on the stop descriptor together, so a blocked read cannot hold
    // up shutdown.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopping, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed, and a negative value is an error. Either way the connection
    // ends.
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // One chunk may hold several lines, which are answered in order, or part of one, which stays
    // buffered for the next recv.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!send_all(fd, answer_hook_line(line, run_) + "\n")) return;
    }
    // Checked after the full lines are taken out, so only an unterminated remainder counts against
    // the cap.
    if (buffer.size() > kMaxLine) return;
  }
}

}  // namespace qv::window
