#pragma once
// Failures of the disk that a test cannot bring about for real: a file system that refuses to
// flush folders (fsync answers EINVAL, as on some network and shared folders; root opens every
// folder, so no folder mode reproduces it), a full disk (never filled for real), and a file that
// cannot be removed.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qv::test {

// What an injected fault is asked about: the open file behind a descriptor.
struct OpenFile {
  struct stat st {};
  bool folder() const { return S_ISDIR(st.st_mode); }
  // Whether it is the file now at `path` (links followed): a file made nameless and named later
  // (O_TMPFILE) tells no name of its own.
  bool is(const std::filesystem::path& path) const;
};

enum class IoCall { fsync, write };

// While it lives, every `call` of this program on a descriptor that `matches` accepts fails with
// `error`; every other call goes to the system as usual. The test program's own definitions of
// fsync and write stand in front of the C library's for this (the real ones are found with
// dlsym(RTLD_NEXT)), so the code under test runs unchanged. Faults may overlap; the first made
// that matches answers.
class IoFault {
 public:
  IoFault(IoCall call, int error, std::function<bool(const OpenFile&)> matches);
  ~IoFault();
  IoFault(const IoFault&) = delete;
  IoFault& operator=(const IoFault&) = delete;
  int answered() const;  // how many calls it failed

  // Used by the stand-ins: the error to answer for `call` on `fd`, or 0.
  static int injected(IoCall call, int fd);

 private:
  IoCall call_;
  int error_;
  std::function<bool(const OpenFile&)> matches_;
  int answered_ = 0;
};

// A file system that cannot flush folders: fsync on any folder answers EINVAL.
class FoldersCannotBeFlushed : public IoFault {
 public:
  FoldersCannotBeFlushed();
};

// While it lives, `path` and its name cannot be changed: a file cannot be removed, a folder takes no
// new entry and loses none. As root, who ignores folder modes (CI runs tests as root), `path` is
// made immutable; anyone else gets the folder (a file's own folder) made read-only. Let go of
// again whatever happens to the test. `reason()` is the text a change then fails with; `made()` is
// false when neither could be done here (a file system without the flag).
class Unchangeable {
 public:
  explicit Unchangeable(std::filesystem::path path);
  ~Unchangeable() { release(); }
  Unchangeable(const Unchangeable&) = delete;
  Unchangeable& operator=(const Unchangeable&) = delete;
  bool made() const { return made_; }
  std::string reason() const;
  void release();

 private:
  std::filesystem::path target_;  // what is made immutable, or read-only
  bool immutable_ = false;
  bool made_ = false;
};

}  // namespace qv::test
