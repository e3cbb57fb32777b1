#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/io_error.h"

namespace qv {
namespace {

int flock_retrying(int fd, int operation) {
  int rc;
  while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

}  // namespace

void hold_while_writing(int fd) { (void)flock_retrying(fd, LOCK_SH); }

void hold_alone_while_writing(int fd) { (void)flock_retrying(fd, LOCK_EX); }

std::expected<UniqueFd, std::string> create_held(const std::filesystem::path& path, unsigned mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // Nameless first, held, then named: no moment exists at which another process sees it unheld.
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd) {
    hold_while_writing(fd.get());
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    if (errno == EEXIST) return std::unexpected(io_error_text(errno));
  }
  // A file system without nameless files (or no /proc): named first, held a moment later.
  fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(io_error_text(errno));
  hold_while_writing(fd.get());
  return fd;
}

namespace {

std::expected<UniqueFd, std::string> claim(const std::filesystem::path& path, int attempts) {
  // O_NONBLOCK: a FIFO put in the folder must not keep start-up waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_text(errno));
  for (int i = 0;; ++i) {
    // A file system without locks cannot tell: the file counts as unwritten, as it always did.
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return fd;
    if (i + 1 >= attempts) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::expected<UniqueFd, std::string> claim_unwritten(const std::filesystem::path& path) { return claim(path, 1); }

// A start-up holds a file for the time of one row's insert; two seconds leave room for a slow disk.
std::expected<UniqueFd, std::string> claim_let_go(const std::filesystem::path& path) { return claim(path, 200); }

}  // namespace qv
