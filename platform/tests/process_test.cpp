#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/io_error.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"

extern char** environ;

namespace qv {
namespace {

using namespace std::chrono_literals;

// The program ignores SIGPIPE in main; so do the tests, so a closed pipe is an error, not death.
const bool sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

std::string read_to_end(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) s.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) return s;
  }
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for whoever adopted it: either way no longer running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Process, ABoundedCaptureKillsTheChildAndItsGroupAndSaysWhy) {
  struct Row {
    const char* script;  // prints the pids to look at, then never ends
    size_t max_bytes;
    CaptureEnd end;
  };
  const Row rows[] = {
      {"sleep 1000 & echo $$ $!; exec sleep 1000", 1000, CaptureEnd::stopped},
      // Both streams closed, and still running.
      {"echo $$; exec >&- 2>&-; exec sleep 1000", 1000, CaptureEnd::stopped},
      // One read takes at most 16 KiB, so the line comes whole before the bound is passed.
      {"echo $$; head -c 100000 /dev/zero; exec sleep 1000", 20000, CaptureEnd::too_large},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    SpawnOptions o = sh(row.script);
    o.own_process_group = true;
    const auto t0 = std::chrono::steady_clock::now();
    CaptureBounds bounds{.max_bytes = row.max_bytes, .check_period = 10ms};
    bounds.stop = [&] { return std::chrono::steady_clock::now() - t0 > 300ms; };
    auto captured = run_and_capture(o, bounds);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->end, row.end);
    std::istringstream pids(captured->output.out);
    int count = 0;
    for (pid_t pid; pids >> pid; ++count) EXPECT_TRUE(test::wait_process_end(pid, test::deadline_in(5s))) << pid;
    EXPECT_GT(count, 0);
  }
}

TEST(Process, CapturesBothStreamsWithoutDeadlockWhenOneFillsFirst) {
  // Far more than a pipe buffer on one stream before anything is written to the other.
  auto err_first = run_and_capture(sh("head -c 300000 /dev/zero >&2; echo done"));
  ASSERT_TRUE(err_first) << err_first.error();
  EXPECT_EQ(err_first->err.size(), 300000u);
  EXPECT_EQ(err_first->out, "done\n");

  auto out_first = run_and_capture(sh("head -c 300000 /dev/zero; echo done >&2"));
  ASSERT_TRUE(out_first) << out_first.error();
  EXPECT_EQ(out_first->out.size(), 300000u);
  EXPECT_EQ(out_first->err, "done\n");
  EXPECT_TRUE(out_first->status.success());
}

TEST(Process, ExitStatusTable) {
  struct Case {
    const char* script;
    int code, signal;
    bool success;
    const char* text;
  };
  for (const Case& c : {Case{"exit 0", 0, 0, true, "exit status 0"},
                        Case{"exit 3", 3, 0, false, "exit status 3"},
                        Case{"kill -TERM $$", 0, SIGTERM, false, "signal 15"},
                        Case{"kill -KILL $$", 0, SIGKILL, false, "signal 9"}}) {
    auto out = run_and_capture(sh(c.script));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_EQ(out->status.success(), c.success) << c.script;
    EXPECT_EQ(out->status.describe(), c.text);
  }
}

TEST(Process, BareNameIsNeverSearchedOnPath) {
  SpawnOptions o;
  o.program = "sh";
  o.cwd = "/";
  auto child = Child::spawn(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(Process, MissingProgramGivesTheSystemText) {
  qv::test::TempDir dir;
  SpawnOptions o;
  o.program = dir / "absent";
  auto out = run_and_capture(o);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

TEST(Process, ExplicitEnvironmentAndWorkingFolder) {
  qv::test::TempDir dir;
  SpawnOptions o;
  o.program = "/usr/bin/env";
  o.env = std::vector<std::string>{"QV_A=1", "QV_B=two words"};
  auto out = run_and_capture(o);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "QV_A=1\nQV_B=two words\n");

  SpawnOptions p = sh("pwd -P");
  p.cwd = dir.path();
  auto pwd = run_and_capture(p);
  ASSERT_TRUE(pwd) << pwd.error();
  EXPECT_EQ(pwd->out, dir.path().string() + "\n");
}

TEST(Process, StdinPipeAndNull) {
  SpawnOptions o;
  o.program = "/bin/cat";
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(write_all(child->stdin_pipe.get(), "hello\nworld"));
  child->stdin_pipe.reset();
  EXPECT_EQ(read_to_end(child->stdout_pipe.get()), "hello\nworld");
  EXPECT_TRUE(child->wait().success());

  // /dev/null on standard input: cat ends at once.
  o.in = Stdio::Null;
  auto quiet = run_and_capture(o);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->out, "");
}

TEST(Process, PipesWorkWhenOurOwnStandardStreamsAreClosed) {
  // Started without standard streams, pipe() hands out 0 and 1; the child's own streams must
  // still end up where they were asked to go.
  UniqueFd in(::fcntl(0, F_DUPFD_CLOEXEC, 3)), out(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(in && out);
  ::close(0);
  ::close(1);
  SpawnOptions o = sh("echo to-stderr >&2");
  o.err = Stdio::Pipe;
  auto child = Child::spawn(o);
  ::dup2(in.get(), 0);
  ::dup2(out.get(), 1);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_to_end(child->stderr_pipe.get()), "to-stderr\n");
  EXPECT_TRUE(child->wait().success());
}

TEST(Process, NoDescriptorOfOursLeaksIntoTheChild) {
  // A descriptor without close-on-exec and another child's pipes must not reach a new child.
  UniqueFd plain(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(plain);
  SpawnOptions o;
  o.program = "/bin/cat";
  o.in = o.out = o.err = Stdio::Pipe;
  auto first = Child::spawn(o);
  ASSERT_TRUE(first) << first.error();
  auto second = Child::spawn(o);
  ASSERT_TRUE(second) << second.error();
  // Look only once the child echoes: while the loader maps its libraries it briefly holds
  // descriptors of its own.
  ASSERT_TRUE(write_all(second->stdin_pipe.get(), "x\n"));
  char echoed[2];
  ASSERT_EQ(::read(second->stdout_pipe.get(), echoed, 2), 2);

  std::set<std::string> fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(second->pid()) + "/fd"))
    fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  for (int fd : {first->stdin_pipe.get(), first->stdout_pipe.get(), first->stderr_pipe.get()})
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  first->kill_tree();
  second->kill_tree();
  EXPECT_EQ(first->wait().signal, SIGKILL);
  EXPECT_EQ(second->wait().signal, SIGKILL);
}

TEST(Process, ChildSeesEndOfInputWhenWeCloseOurEnd) {
  // A second child started later holds no copy of the first one's stdin pipe.
  SpawnOptions o;
  o.program = "/bin/cat";
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  auto first = Child::spawn(o);
  ASSERT_TRUE(first);
  SpawnOptions s;
  s.program = "/bin/sleep";
  s.args = {"10"};
  auto other = Child::spawn(s);
  ASSERT_TRUE(other);
  first->stdin_pipe.reset();
  auto st = first->wait_for(3s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(Process, GroupKillEndsGrandchild) {
  SpawnOptions o = sh("sleep 30 & echo $!; wait");
  o.out = Stdio::Pipe;
  o.own_process_group = true;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  std::string line;
  char c;
  while (::read(child->stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_FALSE(process_gone(grandchild));
  // Readable once the grandchild has ended, though it is not our child.
  UniqueFd ended = test::process_end_fd(grandchild);
  ASSERT_TRUE(ended) << io_error_text(errno);
  child->kill_tree();
  EXPECT_EQ(child->wait().signal, SIGKILL);
  std::vector<pollfd> p{{ended.get(), POLLIN, 0}};
  EXPECT_TRUE(test::poll_until(p, test::deadline_in(30s)));
  EXPECT_TRUE(process_gone(grandchild));
}

// One line from `fd`, waiting at most until `deadline` for each piece.
std::string line_from(int fd, test::Deadline deadline) {
  std::string line;
  char c;
  std::vector<pollfd> p{{fd, POLLIN, 0}};
  while (test::poll_until(p, deadline) && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A program killed with SIGKILL takes the children it started along: one whose starting thread
// still waits for it, and one whose starting thread has ended since, as a command's thread does
// once it has stored the engine.
TEST(Process, ChildrenEndWhenTheProgramIsKilled) {
  for (const char* mode : {"waiting-thread", "ended-thread"}) {
    SpawnOptions o;
    o.program = test::fakes_dir() / "fake_spawner";
    o.args = {mode, (test::fakes_dir() / "fake_sleep").string(), "60"};
    o.out = Stdio::Pipe;
    auto program = Child::spawn(o);
    ASSERT_TRUE(program) << program.error();
    const std::string line = line_from(program->stdout_pipe.get(), test::deadline_in(30s));
    ASSERT_FALSE(line.empty()) << mode;
    const pid_t child = std::stoi(line);
    UniqueFd ended = test::process_end_fd(child);
    ASSERT_TRUE(ended) << io_error_text(errno);
    ASSERT_FALSE(process_gone(child)) << mode;

    ::kill(program->pid(), SIGKILL);
    EXPECT_EQ(program->wait().signal, SIGKILL);
    std::vector<pollfd> p{{ended.get(), POLLIN, 0}};
    EXPECT_TRUE(test::poll_until(p, test::deadline_in(10s))) << mode << ": the child outlived the program";
    if (!process_gone(child)) ::kill(child, SIGKILL);
  }
}

TEST(Process, WaitForHonoursItsDeadline) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"10"};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->wait_for(80ms));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 80ms);
  EXPECT_LT(waited, 2s);
  child->kill_tree();
  auto st = child->wait_for(3s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  // Asking again gives the same answer; the pid is not waited for twice.
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    SpawnOptions o = sh("sleep 30");
    o.own_process_group = true;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WriteAllReportsAClosedReader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  r.reset();
  auto res = write_all(w.get(), "x");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "Broken pipe (os error 32)");
}

TEST(Process, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  // We ignore SIGPIPE and a thread may block signals; an ignored disposition survives exec, so
  // without the reset a child writing into a closed pipe would loop on EPIPE instead of ending.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto out = run_and_capture(sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->out.find("SigBlk:\t0000000000000000"), std::string::npos) << out->out;
  auto ign = out->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out->out;
  const unsigned long long ignored = std::stoull(out->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out->out;
}

TEST(Process, BorrowedDescriptorAsStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  SpawnOptions o = sh("echo to-the-given-pipe >&2");
  o.err = Stdio::Fd;
  o.err_fd = w.get();
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(w);  // still ours
  w.reset();
  EXPECT_EQ(read_to_end(r.get()), "to-the-given-pipe\n");
  EXPECT_TRUE(child->wait().success());

  SpawnOptions missing = sh("true");
  missing.err = Stdio::Fd;
  auto refused = Child::spawn(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bad file descriptor (os error 9)");
}

TEST(Process, MissingWorkingFolderIsAStartFailure) {
  qv::test::TempDir dir;
  SpawnOptions o = sh("true");
  o.cwd = dir / "absent";
  auto child = Child::spawn(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(Process, EnvironmentWithReplacesAndAdds) {
  auto env = environment_with({{"PATH", "/only/here"}, {"QV_ADDED", ""}});
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("PATH="); }), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/only/here"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "QV_ADDED="), env.end());
  // Everything else is ours, unchanged.
  size_t ours = 0;
  for (char** e = environ; *e; ++e) ours += std::string_view(*e).starts_with("PATH=") ? 0 : 1;
  EXPECT_EQ(env.size(), ours + 2);
  EXPECT_EQ(program_file_name("whisper-cli"), "whisper-cli");
}

TEST(Process, FindInPath) {
  auto found = find_in_path("sh");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(found->filename(), "sh");
  EXPECT_FALSE(find_in_path("quenlivar-no-such-program"));
  EXPECT_FALSE(find_in_path("bin/sh"));
  EXPECT_FALSE(find_in_path(""));
}

TEST(Process, FindInPathTakesTheFirstFolderHoldingAnExecutableFile) {
  qv::test::TempDir dir;
  auto program = [&](const std::string& folder, std::filesystem::perms mode) {
    std::filesystem::create_directories(dir / folder);
    qv::test::write_file(dir / folder / "tool", "#!/bin/sh\n");
    std::filesystem::permissions(dir / folder / "tool", mode);
  };
  program("plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_directories(dir / "folder" / "tool");
  program("first", std::filesystem::perms::owner_all);
  program("second", std::filesystem::perms::owner_all);
  const std::string d = dir.path().string();
  // An empty entry would be the current folder, which is never searched.
  const std::string list = ":" + d + "/plain:" + d + "/folder:" + d + "/missing:" + d + "/first:" + d + "/second";
  EXPECT_EQ(find_in_path("tool", list), dir / "first" / "tool");
  EXPECT_EQ(find_in_path("tool", d + "/second"), dir / "second" / "tool");
  EXPECT_FALSE(find_in_path("tool", d + "/plain:" + d + "/folder"));
  EXPECT_FALSE(find_in_path("tool", std::nullopt));
  EXPECT_FALSE(find_in_path("tool", ""));
}

}  // namespace
}  // namespace qv
