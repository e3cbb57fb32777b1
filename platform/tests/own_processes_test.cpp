// This program's processes as /proc shows them: the CPU time of the whole tree it started, and the
// memory of a child.
#include "platform/own_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "common/files.h"

namespace qv {
namespace {

TEST(ProcessTimes, AreReadFromAStatLine) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority ...
  struct Case {
    const char* name;
    std::string line;
    std::optional<ProcessTimes> times;
  } cases[] = {
      {"a program", "812 (whisper-cli) R 800 812 800 0 -1 4194304 9 0 0 0 150 25 7 3 20 0 5 0\n",
       ProcessTimes{812, 800, 175, 10}},
      {"a name with blanks and parentheses", "9 (a) b (c)) S 1 9 9 0 -1 0 0 0 0 0 1 2 3 4 20 0 1 0",
       ProcessTimes{9, 1, 3, 7}},
      {"ended, not waited for", "77 (sh) Z 76 77 76 0 -1 4227084 0 0 0 0 40 2 0 0 20 0 1 0",
       ProcessTimes{77, 76, 42, 0}},
      {"the first process", "1 (init) S 0 1 1 0 -1 0 0 0 0 0 5 5 900 100 20 0 1 0", ProcessTimes{1, 0, 10, 1000}},
      {"stops short of cstime", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 1 2 3", std::nullopt},
      {"negative reaped time", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 1 2 -3 4 20", std::nullopt},
      {"a time that is not a number", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 1 2x 3 4 20", std::nullopt},
      {"no name", "5 S 1 5 5 0 -1 0 0 0 0 0 1 2 3 4 20", std::nullopt},
      {"no pid", "(x) S 1 5 5 0 -1 0 0 0 0 0 1 2 3 4 20", std::nullopt},
      {"times that wrap", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 18446744073709551615 1 0 0 20", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_process_stat(c.line);
    ASSERT_EQ(got.has_value(), c.times.has_value());
    if (!got) continue;
    EXPECT_EQ(got->pid, c.times->pid);
    EXPECT_EQ(got->parent, c.times->parent);
    EXPECT_EQ(got->ticks, c.times->ticks);
    EXPECT_EQ(got->reaped_ticks, c.times->reaped_ticks);
  }
}

std::vector<pid_t> pids(const std::vector<ProcessTimes>& tree) {
  std::vector<pid_t> out;
  for (const auto& p : tree) out.push_back(p.pid);
  return out;
}

// The program (10) started a wrapper (11) that started a tool (13), a page process (12) and a
// process that ended unwaited (14); 20 and its child 21 belong to another program.
const std::vector<ProcessTimes> kTable = {
    {1, 0, 5, 0},    {20, 1, 300, 0}, {13, 11, 400, 0}, {10, 1, 50, 30}, {11, 10, 1, 0},
    {21, 20, 700, 0}, {12, 10, 20, 0}, {14, 10, 9, 0},
};

TEST(ProcessTree, HoldsTheRootAndEveryProcessItStarted) {
  EXPECT_EQ(pids(process_tree(10, kTable)), (std::vector<pid_t>{10, 11, 12, 14, 13}));
  EXPECT_EQ(tree_ticks(process_tree(10, kTable)), 50u + 30 + 1 + 20 + 9 + 400);
  EXPECT_EQ(pids(process_tree(20, kTable)), (std::vector<pid_t>{20, 21}));
  EXPECT_TRUE(process_tree(99, kTable).empty());
  // A parent that loops back (a pid reused while the table was read) ends the walk.
  EXPECT_EQ(pids(process_tree(30, {{30, 31, 1, 0}, {31, 30, 2, 0}})), (std::vector<pid_t>{30, 31}));
}

// The wrapper waits for the tool: its 400 ticks move into the wrapper's reaped time, and the
// tree's time stays whole. Read in between, the tool is counted twice or not at all, and reading
// the tree again shows it.
TEST(ProcessTree, AChildWaitedForWhileTheTreeWasReadIsSeen) {
  const std::vector<ProcessTimes> before = process_tree(10, kTable);
  std::vector<ProcessTimes> after = before;
  std::erase_if(after, [](const ProcessTimes& p) { return p.pid == 13; });
  for (auto& p : after)
    if (p.pid == 11) p.reaped_ticks = 400;
  EXPECT_EQ(tree_ticks(after), tree_ticks(before));
  EXPECT_TRUE(nothing_reaped(before, before));
  EXPECT_TRUE(nothing_reaped(after, after));

  std::vector<ProcessTimes> twice = before;  // the tool read before, the wrapper after the wait
  for (auto& p : twice)
    if (p.pid == 11) p.reaped_ticks = 400;
  EXPECT_EQ(tree_ticks(twice), tree_ticks(before) + 400);
  EXPECT_FALSE(nothing_reaped(twice, after));
  EXPECT_FALSE(nothing_reaped(before, after));
  // Time that only grew is no wait.
  std::vector<ProcessTimes> later = before;
  for (auto& p : later) p.ticks += 7;
  EXPECT_TRUE(nothing_reaped(before, later));
}

std::vector<pid_t> sorted_pids(const std::vector<ProcessTimes>& tree) {
  std::vector<pid_t> out = pids(tree);
  std::sort(out.begin(), out.end());
  return out;
}

// The program (10) started the page's process (12), the recorder (15), a wrapper (11) running a
// transcription tool (13), and the local engine (16), which serves with two runners (17, 18) and
// has waited for a third. 20 and its child 21 belong to another program.
const std::vector<ProcessTimes> kWithEngine = {
    {1, 0, 5, 0},     {10, 1, 50, 30}, {11, 10, 1, 0},  {12, 10, 20, 0},   {13, 11, 400, 0},
    {15, 10, 3, 0},   {16, 10, 60, 900}, {17, 16, 800, 0}, {18, 16, 700, 0}, {20, 1, 300, 0},
    {21, 20, 700, 0},
};

// The engine's whole tree, runners and what it reaped included, counts as another program's; the
// page, the recorder and the tools stay ours. When the engine is waited for, its own time and
// what it reaped land in ours at once.
TEST(ProcessTree, LeavesOutTheTreeOfAChildDoingAnotherProgramsWork) {
  EXPECT_EQ(sorted_pids(process_tree(10, kWithEngine, 16)), (std::vector<pid_t>{10, 11, 12, 13, 15}));
  const uint64_t ours = 50 + 30 + 1 + 20 + 400 + 3;
  EXPECT_EQ(tree_ticks(process_tree(10, kWithEngine, 16)), ours);
  EXPECT_EQ(tree_ticks(process_tree(10, kWithEngine)), ours + 60 + 900 + 800 + 700);
  // A pid that is no process of ours leaves nothing out.
  EXPECT_EQ(tree_ticks(process_tree(10, kWithEngine, 20)), tree_ticks(process_tree(10, kWithEngine)));
  EXPECT_EQ(tree_ticks(process_tree(10, kWithEngine, 99)), tree_ticks(process_tree(10, kWithEngine)));

  // Stopped: its group is killed (the runners go to the first process, which reaps them) and the
  // program waits for it.
  std::vector<ProcessTimes> stopped;
  for (auto p : kWithEngine) {
    if (p.pid >= 16 && p.pid <= 18) continue;
    if (p.pid == 10) p.reaped_ticks += 60 + 900;
    stopped.push_back(p);
  }
  EXPECT_EQ(tree_ticks(process_tree(10, stopped)), ours + 60 + 900);
}

TEST(ProcessFiles, PidListsAndResidentPages) {
  EXPECT_EQ(parse_pid_list("12 345 \n"), (std::vector<pid_t>{12, 345}));
  EXPECT_EQ(parse_pid_list(""), std::vector<pid_t>{});
  EXPECT_EQ(parse_pid_list("7"), std::vector<pid_t>{7});
  EXPECT_EQ(parse_pid_list("7 x 0 9"), (std::vector<pid_t>{7, 9}));
  EXPECT_EQ(parse_resident_pages("2468 1203 400 50 0 900 0\n"), 1203u);
  EXPECT_EQ(parse_resident_pages("2468 1203"), 1203u);
  EXPECT_FALSE(parse_resident_pages("2468"));
  EXPECT_FALSE(parse_resident_pages("2468 x 400"));
}

// A child of this program that uses at least `cpu` of CPU time, then waits until its pipe closes.
pid_t start_busy_child(std::chrono::milliseconds cpu, int& hold_end, int& ready_end) {
  int hold[2], ready[2];
  if (::pipe(hold) != 0 || ::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(hold[1]);
    ::close(ready[0]);
    timespec t{};
    const auto used = [&] {
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    volatile uint64_t x = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (used() < cpu && std::chrono::steady_clock::now() < until)
      for (int k = 0; k < 100000; ++k) x = x + static_cast<uint64_t>(k);
    char c = 'x';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  hold_end = hold[1];
  ready_end = ready[0];
  return pid;
}

// The ticks of read_own_cpu_ticks.
std::optional<uint64_t> own_ticks(const std::function<LeftOut()>& left_out = {}) {
  const auto own = read_own_cpu_ticks(left_out);
  return own ? std::optional(own->ticks) : std::nullopt;
}

// A child's time counts while it runs, once it has ended unwaited, and once it is waited for: the
// program's time never falls as the child moves from the one to the other.
TEST(OwnCpuTicks, CountAChildWhileItRunsEndsAndIsWaitedFor) {
  const auto before = own_ticks();
  ASSERT_TRUE(before);
  int hold = -1, ready = -1;
  const pid_t child = start_busy_child(std::chrono::milliseconds(300), hold, ready);
  ASSERT_GT(child, 0);
  UniqueFd hold_fd(hold), ready_fd(ready);
  char c;
  ASSERT_EQ(::read(ready_fd.get(), &c, 1), 1);

  const auto running = own_ticks();
  ASSERT_TRUE(running);
  // 300 ms are 30 ticks of 10 ms; the kernel's accounting may round a tick or two away.
  EXPECT_GE(*running, *before + 25);
  const auto memory = read_child_resident_bytes(child);
  ASSERT_TRUE(memory);
  EXPECT_GT(*memory, 0u);

  hold_fd.reset();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const auto ended = own_ticks();
  ASSERT_TRUE(ended);
  EXPECT_GE(*ended, *running);

  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto waited = own_ticks();
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, *ended);
  EXPECT_FALSE(read_child_resident_bytes(child)) << "a pid that may name another process now";
}

// A child whose owner tells it is left out (the local engine) is left out with its time, whatever it
// does; while it is being stopped nothing is answered, and once it has been waited for, its whole
// time is ours and the era of the answers has changed.
TEST(OwnCpuTicks, LeaveOutTheChildTheOwnerTellsOf) {
  LeftOut told;
  const auto left_out = [&] { return told; };
  int hold = -1, ready = -1;
  const pid_t child = start_busy_child(std::chrono::milliseconds(300), hold, ready);
  ASSERT_GT(child, 0);
  UniqueFd hold_fd(hold), ready_fd(ready);
  told = {child, 0, 1};
  const auto before = read_own_cpu_ticks(left_out);
  ASSERT_TRUE(before);
  char c;
  ASSERT_EQ(::read(ready_fd.get(), &c, 1), 1);

  const auto running = read_own_cpu_ticks(left_out);
  ASSERT_TRUE(running);
  // The child used 30 ticks meanwhile; this program, reading /proc, a few at most.
  EXPECT_LT(running->ticks, before->ticks + 10);
  EXPECT_EQ(running->era, 1);

  told.stopping = 1;
  EXPECT_FALSE(read_own_cpu_ticks(left_out)) << "answered while the child's time may land in ours";
  hold_fd.reset();
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  told = {0, 0, 2};
  const auto waited = read_own_cpu_ticks(left_out);
  ASSERT_TRUE(waited);
  EXPECT_GE(waited->ticks, running->ticks + 25);
  EXPECT_EQ(waited->era, 2);
}

TEST(ChildResidentBytes, AreReadOnlyForAChildOfThisProgram) {
  EXPECT_FALSE(read_child_resident_bytes(::getpid()));
  EXPECT_FALSE(read_child_resident_bytes(1));
  EXPECT_FALSE(read_child_resident_bytes(0));
}

}  // namespace
}  // namespace qv
