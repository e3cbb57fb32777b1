#pragma once
// Child processes: started from an explicit argv and environment (a bare name is never searched on
// PATH), every pipe close-on-exec, no other descriptor of ours inherited, ended with this program
// unless asked otherwise, and waited for on the child's own pid only.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/files.h"

namespace qv {

// Programs carry no suffix on this platform (".exe" elsewhere): every program name the system
// starts is built with this one constant.
inline constexpr std::string_view kProgramSuffix = "";
// Separator of the folders listed in PATH.
inline constexpr char kPathListSeparator = ':';

// `name` with the program suffix, e.g. "whisper-cli".
std::string program_file_name(std::string_view name);

// Our own environment with each of `vars` set (replacing an entry of the same name), for
// SpawnOptions::env: children get an explicit environment and nothing calls setenv.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& vars);

// Fd: the descriptor in SpawnOptions::in_fd/out_fd/err_fd, borrowed (it stays open here).
enum class Stdio { Null, Pipe, Inherit, Fd };

// Told the pid of a child once it runs, and nullopt once it has ended, on every way out: so
// whoever reads what that child holds stops reading its pid, which may name another process after
// that. A child that never started is never told of.
using ChildWatch = std::function<void(std::optional<pid_t>)>;

// Tells a watch of a child from its construction to its end: declared after the Child, it ends
// before the Child's own end reaps a child that was left running.
class ChildWatched {
 public:
  ChildWatched(ChildWatch watch, pid_t pid) : watch_(std::move(watch)) {
    if (watch_) watch_(pid);
  }
  ~ChildWatched() {
    try {
      if (watch_) watch_(std::nullopt);
    } catch (...) {
      // A watch that cannot be told keeps the pid; it reads nothing from a pid that is not a
      // child of ours.
    }
  }
  ChildWatched(const ChildWatched&) = delete;
  ChildWatched& operator=(const ChildWatched&) = delete;

 private:
  ChildWatch watch_;
};

struct SpawnOptions {
  std::filesystem::path program;                 // used as given: never searched on PATH
  std::vector<std::string> args;                 // after argv[0], which is `program`
  std::optional<std::vector<std::string>> env;   // "NAME=value" entries; nullopt inherits ours
  std::optional<std::filesystem::path> cwd;      // nullopt keeps ours
  Stdio in = Stdio::Null, out = Stdio::Null, err = Stdio::Null;
  int in_fd = -1, out_fd = -1, err_fd = -1;      // for Stdio::Fd
  bool own_process_group = false;                // so kill_tree reaches its descendants
  // Killed (SIGKILL) when this program ends, however it ends, a kill -9 included, whichever thread
  // started it: nothing of ours goes on writing into our folders after us. Off for a child that
  // must finish by itself once our end of its input closes.
  bool ends_with_program = true;
  Clock* clock = &real_clock();                  // what the child's wait_for measures
};

struct ExitStatus {
  int code = 0;     // exit code when the child exited
  int signal = 0;   // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;  // "exit status 3" / "signal 9"
};

class Child {
 public:
  // The error is the operating system's text (io_error_text).
  static std::expected<Child, std::string> spawn(const SpawnOptions& options);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that was neither waited for nor detached is killed (with its group) and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for; take them with std::move.
  UniqueFd stdin_pipe, stdout_pipe, stderr_pipe;

  // nullopt while it runs; the status once it has ended (then it is reaped).
  std::optional<ExitStatus> try_wait();
  // The same, but a failed query is reported (io_error_text) instead of counting as an exit.
  std::expected<std::optional<ExitStatus>, std::string> try_wait_checked();
  ExitStatus wait();
  // nullopt when it still runs at the deadline (on SpawnOptions::clock).
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL to its process group (when it has its own) and then to the child. Does not reap:
  // while unreaped its pid cannot be reused, so nothing unrelated is ever hit.
  void kill_tree();
  // Gives up ownership without stopping the child.
  void detach();

 private:
  Child() = default;
  ExitStatus finish(std::optional<ExitStatus> s);
  pid_t pid_ = -1;
  Clock* clock_ = &real_clock();
  bool own_group_ = false;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;  // kept once reaped, so asking again gives the same answer
};

struct Output {
  std::string out, err;
  ExitStatus status;
};

// Runs to the end, draining standard output and standard error together (poll), so a child that
// fills one pipe while we read the other cannot deadlock. Standard input is /dev/null.
std::expected<Output, std::string> run_and_capture(SpawnOptions options);

// Where a bounded capture gives up on its child: past `max_bytes` on both streams together, or
// once `stop` answers true (asked after every read, and at least every `check_period`).
struct CaptureBounds {
  size_t max_bytes = std::numeric_limits<size_t>::max();
  std::function<bool()> stop;
  std::chrono::milliseconds check_period{100};
  ChildWatch watch;  // told of the child; empty: nobody
};
enum class CaptureEnd { exited, too_large, stopped };
struct Captured {
  Output output;  // what it printed; its status only when it `exited`
  CaptureEnd end = CaptureEnd::exited;
};
// The same with bounds: a child that meets one is killed with its group and reaped, and the
// answer says which, as nothing it says can be used any more.
std::expected<Captured, std::string> run_and_capture(SpawnOptions options, const CaptureBounds& bounds);

// The first regular, executable file `name` in the folders of PATH: this platform's stand-in for
// looking a program up with `where`. Empty entries (the current folder) are never searched.
std::optional<std::filesystem::path> find_in_path(const std::string& name);
// The same over a given PATH value (nullopt: PATH is unset).
std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::optional<std::string>& path_list);

}  // namespace qv
