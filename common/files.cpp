#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <system_error>

#include "common/file_lock.h"
#include "common/io_error.h"

namespace qv {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    // A write that takes nothing would repeat for ever.
    if (n == 0) return std::unexpected("failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, std::string> close_checked(UniqueFd fd) {
  // EINTR on close leaves the descriptor closed on Linux: not an error to report.
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(io_error_text(errno));
  return {};
}

namespace {

constexpr std::string_view kPartialSuffix = ".partial";

// How often a writer starts over before it gives up: each new start means that another writer
// has had its turn, or that something that was no writer's file was cleared from the partial name.
constexpr int kPartialTurns = 100;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a writer leaves under the partial name: a regular file made by its open, under that one
// name alone.
bool is_writers_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Reads and writes on the descriptor block as usual again.
std::expected<void, std::string> clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io_error_text(errno));
  return {};
}

// Removes from the partial name what no writer put there (a FIFO, a link, a folder, a second name
// of some other file): writing through it would wait for ever or land outside the data folder.
// Only the very thing `seen` describes is removed (anything, when null), and never a writer's
// file, which its writer may hold.
std::expected<void, std::string> clear_partial_name(const std::filesystem::path& partial, const struct stat* seen) {
  struct stat named {};
  if (::lstat(partial.c_str(), &named) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_text(errno));
  }
  if (is_writers_file(named) || (seen && !same_file(named, *seen))) return {};
  std::error_code ec;
  if (S_ISDIR(named.st_mode)) std::filesystem::remove_all(partial, ec);  // links inside are removed, not followed
  else if (::unlink(partial.c_str()) != 0 && errno != ENOENT) ec.assign(errno, std::system_category());
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

// The partial file opened and held alone. The file a writer before us held may have been renamed
// into place or removed meanwhile: only the one still under the partial name will do.
std::expected<UniqueFd, std::string> open_partial_alone(const std::filesystem::path& partial, unsigned mode) {
  for (int turn = 0; turn < kPartialTurns; ++turn) {
    // O_NONBLOCK: a FIFO under the name fails to open (no reader) or opens at once (a reader),
    // instead of waiting. O_NOFOLLOW: a link there is refused, never written through.
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) {
      // ENXIO: a FIFO without a reader, or a socket; ELOOP: a link; EISDIR: a folder.
      if (errno != ENXIO && errno != ELOOP && errno != EISDIR) return std::unexpected(io_error_text(errno));
      if (auto cleared = clear_partial_name(partial, nullptr); !cleared) return std::unexpected(cleared.error());
      continue;
    }
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return std::unexpected(io_error_text(errno));
    // Looked at before the turn is awaited: what is no writer's file is never waited on.
    if (is_writers_file(held)) {
      hold_alone_while_writing(fd.get());
      struct stat named {};
      if (::fstat(fd.get(), &held) != 0) return std::unexpected(io_error_text(errno));
      if (::lstat(partial.c_str(), &named) != 0 || !same_file(named, held)) continue;
      if (is_writers_file(held)) {
        if (auto blocking = clear_nonblocking(fd.get()); !blocking) return std::unexpected(blocking.error());
        return fd;
      }
      // A second name was made for it while we waited: held, so ours to clear.
    }
    if (auto cleared = clear_partial_name(partial, &held); !cleared) return std::unexpected(cleared.error());
  }
  return std::unexpected("Couldn't get a turn to write " + partial.string() + ": other writers kept replacing it.");
}

}  // namespace

std::filesystem::path partial_path(const std::filesystem::path& path) {
  std::filesystem::path partial = path;
  partial += kPartialSuffix;
  return partial;
}

bool is_partial_name(std::string_view file_name) {
  return file_name.size() > kPartialSuffix.size() && file_name.ends_with(kPartialSuffix);
}

std::expected<void, std::string> replace_file_whole(const std::filesystem::path& path, std::string_view bytes,
                                                    const FolderNotFlushed& not_flushed, unsigned mode) {
  const std::filesystem::path partial = partial_path(path);
  auto fd = open_partial_alone(partial, mode);
  if (!fd) return std::unexpected(fd.error());
  // Still held: the partial file removed is our own, and a writer waiting for it starts afresh.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::unlink(partial.c_str());
    return std::unexpected(std::move(text));
  };
  if (::ftruncate(fd->get(), 0) != 0) return fail(io_error_text(errno));
  if (auto written = write_all(fd->get(), bytes); !written) return fail(written.error());
  if (::fsync(fd->get()) != 0) return fail(io_error_text(errno));
  // Renamed before the lock goes with the descriptor.
  if (::rename(partial.c_str(), path.c_str()) != 0) return fail(io_error_text(errno));
  // Without this a power loss can undo the rename: the old text would come back. The new text is
  // in place all the same, and readers find it.
  flush_folder(path.parent_path(), not_flushed);
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_text(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error_text(errno));
  return {};
}

void flush_folder(const std::filesystem::path& folder, const FolderNotFlushed& not_flushed) {
  if (auto flushed = sync_folder(folder); !flushed && not_flushed) not_flushed(folder, flushed.error());
}

namespace {
bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::expected<void, std::string> create_folder(const std::filesystem::path& path) {
  // The whole path first; only a missing parent sends us one level up. The error stays the
  // system's own for the step that failed (std::filesystem would word its own).
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_folder(path.parent_path()); !parent) return parent;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  if (is_folder(path)) return {};
  return std::unexpected(io_error_text(err));
}

std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. O_NOCTTY: a terminal
  // under the name must not become ours.
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | nofollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (auto blocking = clear_nonblocking(fd.get()); !blocking) return std::unexpected(blocking.error());
  return fd;
}

std::expected<void, std::string> copy_file_contents(int from, const std::filesystem::path& to) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(io_error_text(errno));
  char buf[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_text(errno));
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))); !w) return w;
    offset += n;
  }
  return close_checked(std::move(out));
}

bool is_existing_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool is_file_larger_than(const std::filesystem::path& p, std::uintmax_t limit) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  const auto size = std::filesystem::file_size(p, ec);
  return !ec && size > limit;
}

std::expected<std::string, BoundedReadError> read_file_at_most(const std::filesystem::path& path, size_t limit,
                                                              Links links) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. A regular file
  // ignores it. O_NOCTTY: a terminal under the name must not become ours.
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | nofollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(BoundedReadError::unreadable);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(BoundedReadError::unreadable);
  if (static_cast<uintmax_t>(st.st_size) > limit) return std::unexpected(BoundedReadError::too_large);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // One byte past the limit tells a file that grew since fstat.
  while (bytes.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(BoundedReadError::unreadable);
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  return std::unexpected(BoundedReadError::too_large);
}

}  // namespace qv
