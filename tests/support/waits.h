#pragma once
// Waits of tests and fakes on what another process does: a file appearing or growing in a folder,
// a process ending. The kernel wakes them when it happens (inotify, a process descriptor), so
// they neither sleep in steps nor miss a change under load; every wait has a deadline.
// Header-only: the fakes link the common library alone.
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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

}  // namespace qv::test
