#pragma once
// Waits of tests and fakes on what another process does: a file appearing or growing in a folder,
// a process ending, a call made in a child. The kernel wakes them when it happens (inotify, a
// process descriptor, a pipe), so they neither sleep in steps nor miss a change under load; every
// wait has a deadline.
// Header-only: the fakes link the common library alone.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"

namespace qv::test {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline deadline_in(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

// poll() on `fds` until one is ready or `deadline` passes, through interruptions: true when one is.
inline bool poll_until(std::vector<pollfd>& fds, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A descriptor that becomes readable once process `pid` has ended (unreaped or not); empty when
// no process of that id is left.
inline UniqueFd process_end_fd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Whether process `pid` has ended (unreaped or gone) by `deadline`.
inline bool wait_process_end(pid_t pid, Deadline deadline) {
  UniqueFd end = process_end_fd(pid);
  if (!end) return errno == ESRCH;
  std::vector<pollfd> fds{{end.get(), POLLIN, 0}};
  return poll_until(fds, deadline);
}

// Waits until `ready()` holds, asking again whenever an entry of `folder` is created, written,
// closed, renamed or removed (a folder not there yet: whenever its nearest existing parent
// changes). False when `deadline` passes first, or at once when `stop_fd` (if not -1) becomes
// readable: a fake passes its parent's end, so a test that died never leaves it waiting.
inline bool wait_in_folder(const std::filesystem::path& folder, const std::function<bool()>& ready,
                           Deadline deadline, int stop_fd = -1) {
  UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  for (;;) {
    // Watched before asking, so a change right after the answer still wakes the wait.
    std::error_code ec;
    std::filesystem::path watched = folder.empty() ? "." : folder;
    while (!std::filesystem::is_directory(watched, ec) && watched.has_relative_path()) watched = watched.parent_path();
    (void)::inotify_add_watch(changes.get(), watched.c_str(), kMask);
    if (ready()) return true;
    std::vector<pollfd> fds{{changes.get(), POLLIN, 0}};
    if (stop_fd != -1) fds.push_back({stop_fd, POLLIN, 0});
    if (!poll_until(fds, deadline)) return ready();
    if (fds.size() > 1 && fds[1].revents != 0) return false;
    char events[4096];
    while (::read(changes.get(), events, sizeof events) > 0) {
    }
  }
}

// Makes `call` in a child process forked from this one and answers what it returned; nullopt when
// the child had not answered by `deadline` (it is then killed) or died first. A call that would
// wait for ever or take memory without end shows as a failed test, not as a stuck test program.
// The child does nothing but the call: it must not touch the test's own checks.
inline std::optional<std::string> answer_in_child(const std::function<std::string()>& call, Deadline deadline) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd from(ends[0]), to(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    from.reset();
    int code = 1;
    try {
      code = write_all(to.get(), call()) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  to.reset();
  std::string answer;
  bool ended = false;  // the child closed its end: it answered in full, or died
  for (;;) {
    std::vector<pollfd> fds{{from.get(), POLLIN, 0}};
    if (!poll_until(fds, deadline)) break;
    char buf[4096];
    const ssize_t n = ::read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace qv::test
