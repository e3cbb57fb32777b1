#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/env.h"
#include "common/io_error.h"
#include "platform/launch.h"

extern char** environ;

namespace qv {

std::string program_file_name(std::string_view name) {
  std::string file(name);
  file += kProgramSuffix;
  return file;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : vars) replaced = replaced || n == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [n, v] : vars) env.push_back(n + "=" + v);
  return env;
}

std::string ExitStatus::describe() const {
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

namespace {

ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  } else {
    s.code = -1;
  }
  return s;
}

using Pipes = std::array<std::array<UniqueFd, 2>, 3>;  // [stream][0] = read end, [stream][1] = write end

// The pipes of the streams that ask for one, close-on-exec so no other child inherits them.
std::expected<void, std::string> open_pipes(const std::array<Stdio, 3>& modes, Pipes& pipes) {
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error_text(errno));
    pipes[i][0].reset(fds[0]);
    pipes[i][1].reset(fds[1]);
    // Started without standard streams, we may get 0, 1 or 2 back; the child's dup2 steps
    // would then overwrite one pipe end with another. Keep every end above them.
    for (auto& end : pipes[i]) {
      if (end.get() >= 3) continue;
      int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return std::unexpected(io_error_text(errno));
      end.reset(moved);
    }
  }
  return {};
}

// The descriptors the caller lends to the streams in Stdio::Fd mode. One among 0..2 would be
// overwritten by an earlier dup2 step, so a copy above them is used (kept in `lifted`, closed
// again once the child has its own).
std::expected<std::array<int, 3>, std::string> lent_fds(const SpawnOptions& options, const std::array<Stdio, 3>& modes,
                                                       std::array<UniqueFd, 3>& lifted) {
  const std::array<int, 3> given{options.in_fd, options.out_fd, options.err_fd};
  std::array<int, 3> fds{-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Fd) continue;
    if (given[i] < 0) return std::unexpected(io_error_text(EBADF));
    fds[i] = given[i];
    if (given[i] < 3) {
      lifted[i].reset(::fcntl(given[i], F_DUPFD_CLOEXEC, 3));
      if (!lifted[i]) return std::unexpected(io_error_text(errno));
      fds[i] = lifted[i].get();
    }
  }
  return fds;
}

// What the child gets: its three streams, its folder, its group, clean signal dispositions, and
// its end with ours unless asked otherwise.
LaunchPlan launch_plan(const SpawnOptions& options, const std::array<Stdio, 3>& modes, const Pipes& pipes,
                       const std::array<int, 3>& lent) {
  LaunchPlan plan;
  for (int i = 0; i < 3; ++i) {
    // The child's end of a pipe: the read end for its standard input, the write end otherwise.
    if (modes[i] == Stdio::Pipe) plan.dup_from[i] = pipes[i][i == 0 ? 0 : 1].get();
    if (modes[i] == Stdio::Fd) plan.dup_from[i] = lent[i];
    plan.null[i] = modes[i] == Stdio::Null;
  }
  plan.own_group = options.own_process_group;
  if (options.ends_with_program) plan.death_signal = SIGKILL;
  // We ignore SIGPIPE; the child starts with the usual dispositions.
  sigemptyset(&plan.defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&plan.defaults, sig);
  return plan;
}

}  // namespace

std::expected<Child, std::string> Child::spawn(const SpawnOptions& options) {
  const std::array<Stdio, 3> modes{options.in, options.out, options.err};
  Pipes pipes;
  if (auto opened = open_pipes(modes, pipes); !opened) return std::unexpected(opened.error());
  std::array<UniqueFd, 3> lifted;
  auto lent = lent_fds(options, modes, lifted);
  if (!lent) return std::unexpected(lent.error());
  LaunchPlan plan = launch_plan(options, modes, pipes, *lent);

  std::string program = options.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (options.env) {
    env_copy = *options.env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = env_ptr;
  plan.cwd = options.cwd ? cwd.c_str() : nullptr;

  // The program is used exactly as given, never searched on PATH.
  auto pid = launch(plan);
  if (!pid) return std::unexpected(io_error_text(pid.error()));

  Child child;
  child.pid_ = *pid;
  child.clock_ = options.clock;
  child.own_group_ = options.own_process_group;
  child.reaped_ = false;
  child.stdin_pipe = std::move(pipes[0][1]);
  child.stdout_pipe = std::move(pipes[1][0]);
  child.stderr_pipe = std::move(pipes[2][0]);
  // The child's ends close here, so reading sees end of file once the child is gone.
  return child;
}

Child::Child(Child&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(std::exchange(o.pid_, -1)),
      clock_(o.clock_),
      own_group_(o.own_group_),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (!reaped_) {
      kill_tree();
      wait();
    }
    stdin_pipe = std::move(o.stdin_pipe);
    stdout_pipe = std::move(o.stdout_pipe);
    stderr_pipe = std::move(o.stderr_pipe);
    pid_ = std::exchange(o.pid_, -1);
    clock_ = o.clock_;
    own_group_ = o.own_group_;
    reaped_ = std::exchange(o.reaped_, true);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() {
  if (!reaped_) {
    kill_tree();
    wait();
  }
}

ExitStatus Child::finish(std::optional<ExitStatus> s) {
  reaped_ = true;
  // The wait itself failing means the child is no longer ours to wait for.
  status_ = s ? *s : ExitStatus{.code = -1};
  return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
  auto s = try_wait_checked();
  // A failed query means the child is no longer ours to wait for.
  if (!s) return finish(std::nullopt);
  return *s;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait_checked() {
  if (reaped_) return status_.value_or(ExitStatus{.code = -1});
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(io_error_text(errno));
  if (r == 0) return std::nullopt;
  return finish(from_wait_status(st));
}

ExitStatus Child::wait() {
  if (reaped_) return status_.value_or(ExitStatus{.code = -1});
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  return finish(r < 0 ? std::nullopt : std::optional(from_wait_status(st)));
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = clock_->steady_now() + timeout;
  if (auto s = try_wait()) return s;
  // A pidfd becomes readable when the child ends; without one, look again every few ms.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    auto left = deadline - clock_->steady_now();
    if (left <= std::chrono::nanoseconds::zero()) return try_wait();
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int ms = static_cast<int>(std::min<long long>(clock_->poll_timeout(left).count(), 60'000));
      ::poll(&p, 1, ms);
    } else {
      clock_->sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(5)));
    }
    if (auto s = try_wait()) return s;
  }
}

void Child::kill_tree() {
  if (reaped_ || pid_ <= 0) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void Child::detach() {
  reaped_ = true;
  pid_ = -1;
}

std::expected<Captured, std::string> run_and_capture(SpawnOptions options, const CaptureBounds& bounds) {
  options.in = Stdio::Null;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  const ChildWatched watched(bounds.watch, child->pid());

  Captured result;
  auto give_up = [&](CaptureEnd end) {
    child->kill_tree();
    (void)child->wait();
    result.end = end;
    return std::move(result);
  };
  std::array<UniqueFd*, 2> fds{&child->stdout_pipe, &child->stderr_pipe};
  std::array<std::string*, 2> sinks{&result.output.out, &result.output.err};
  const int timeout =
      bounds.stop ? static_cast<int>(std::clamp<long long>(bounds.check_period.count(), 1, 60'000)) : -1;
  char buf[16384];
  while (*fds[0] || *fds[1]) {
    if (bounds.stop && bounds.stop()) return give_up(CaptureEnd::stopped);
    std::array<pollfd, 2> p{};
    for (int i = 0; i < 2; ++i) p[i] = {*fds[i] ? fds[i]->get() : -1, POLLIN, 0};
    if (::poll(p.data(), 2, timeout) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));  // the child is stopped and reaped on the way out
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r > 0) {
        if (result.output.out.size() + result.output.err.size() + static_cast<size_t>(r) > bounds.max_bytes)
          return give_up(CaptureEnd::too_large);
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
  }
  // Both streams closed; a child that lingers after that is waited for, within the same bounds.
  while (bounds.stop) {
    if (auto s = child->wait_for(bounds.check_period)) {
      result.output.status = *s;
      return result;
    }
    if (bounds.stop()) return give_up(CaptureEnd::stopped);
  }
  result.output.status = child->wait();
  return result;
}

std::expected<Output, std::string> run_and_capture(SpawnOptions options) {
  auto captured = run_and_capture(std::move(options), CaptureBounds{});
  if (!captured) return std::unexpected(captured.error());
  return std::move(captured->output);
}

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
  return find_in_path(name, env_text("PATH"));
}

std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::optional<std::string>& path_list) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  if (!path_list) return std::nullopt;
  std::string_view rest = *path_list;
  while (true) {
    size_t colon = rest.find(kPathListSeparator);
    std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the current folder; a program is never looked up there.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace qv
