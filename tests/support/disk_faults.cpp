#include "tests/support/disk_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "common/files.h"
#include "common/io_error.h"

namespace qv::test {
namespace {

// The faults alive now. The stand-ins below are called by every fsync and write of the program,
// from any thread, so this one list is process-wide by nature.
struct Faults {
  std::mutex mutex;
  std::vector<IoFault*> alive;
  std::atomic<int> count{0};  // read without the lock: most calls meet no fault at all
};

Faults& faults() {
  static Faults f;
  return f;
}

}  // namespace

bool OpenFile::is(const std::filesystem::path& path) const {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

IoFault::IoFault(IoCall call, int error, std::function<bool(const OpenFile&)> matches)
    : call_(call), error_(error), matches_(std::move(matches)) {
  std::lock_guard<std::mutex> lock(faults().mutex);
  faults().alive.push_back(this);
  ++faults().count;
}

IoFault::~IoFault() {
  std::lock_guard<std::mutex> lock(faults().mutex);
  std::erase(faults().alive, this);
  --faults().count;
}

int IoFault::answered() const {
  std::lock_guard<std::mutex> lock(faults().mutex);
  return answered_;
}

int IoFault::injected(IoCall call, int fd) {
  if (faults().count.load() == 0) return 0;
  OpenFile file;
  if (::fstat(fd, &file.st) != 0) return 0;
  std::lock_guard<std::mutex> lock(faults().mutex);
  for (IoFault* fault : faults().alive)
    if (fault->call_ == call && fault->matches_(file)) {
      ++fault->answered_;
      return fault->error_;
    }
  return 0;
}

FoldersCannotBeFlushed::FoldersCannotBeFlushed()
    : IoFault(IoCall::fsync, EINVAL, [](const OpenFile& f) { return f.folder(); }) {}

namespace {

// Sets or clears the immutable flag (chattr +i) of `path`.
bool set_immutable(const std::filesystem::path& path, bool on) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace

Unchangeable::Unchangeable(std::filesystem::path path) : target_(std::move(path)) {
  if (::geteuid() == 0) {
    immutable_ = made_ = set_immutable(target_, true);
    return;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(target_, ec))) target_ = target_.parent_path();
  made_ = ::chmod(target_.c_str(), 0555) == 0;
}

std::string Unchangeable::reason() const { return io_error_text(immutable_ ? EPERM : EACCES); }

void Unchangeable::release() {
  if (!made_) return;
  made_ = false;
  if (immutable_) set_immutable(target_, false);
  else ::chmod(target_.c_str(), 0755);
}

}  // namespace qv::test

// The stand-ins: they answer an injected fault, or call the C library's own function.
extern "C" int fsync(int fd) {
  if (const int error = qv::test::IoFault::injected(qv::test::IoCall::fsync, fd)) {
    errno = error;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  if (const int error = qv::test::IoFault::injected(qv::test::IoCall::write, fd)) {
    errno = error;
    return -1;
  }
  static const auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
  return real(fd, buf, count);
}
