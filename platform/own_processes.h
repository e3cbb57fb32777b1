#pragma once
// This program and the processes it started, as /proc shows them: the CPU time they have used,
// and the memory one of the programs it started holds. What other programs keep busy is what the
// computer keeps busy less this, whatever our own work is doing at the moment.
//
// Ours are this program, the page's process, the recorder and the transcription tools, with what
// they start. A process this program started for work that is another program's (the local
// engine, which an engine already on the computer would do as well) is left out with its whole
// tree, as the busy threads of another program are.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

// What /proc/PID/stat says of a process, in the kernel's clock ticks (the unit of /proc/stat):
// its parent, the CPU time of its own threads (utime + stime), and that of the children it has
// waited for, theirs included (cutime + cstime). A child that has ended but has not been waited
// for still shows its times here, under its own pid.
struct ProcessTimes {
  pid_t pid = 0;
  pid_t parent = 0;
  uint64_t ticks = 0;
  uint64_t reaped_ticks = 0;
};

// nullopt for a text of another form. The command name, between the first "(" and the last ")",
// may hold blanks and parentheses of its own.
std::optional<ProcessTimes> parse_process_stat(std::string_view stat);

// `root` and every process of `table` whose parents lead to it, root first; nothing when root is
// not in the table. Without `left_out` (0: none) and every process that only it leads to.
std::vector<ProcessTimes> process_tree(pid_t root, const std::vector<ProcessTimes>& table, pid_t left_out = 0);

// The CPU time of a tree: each member's own and that of the children it has waited for. A child
// moves from the one to the other when its parent waits for it, so the sum stays whole, as long
// as the tree was read while nobody in it waited for anyone.
uint64_t tree_ticks(const std::vector<ProcessTimes>& tree);

// Whether `again`, the members of a tree read a second time, shows the tree read first with no
// child waited for in between: every member still there, none with more reaped time. Otherwise a
// child may have been counted twice (before and after its parent waited for it) or not at all.
bool nothing_reaped(const std::vector<ProcessTimes>& first, const std::vector<ProcessTimes>& again);

// A child of this program whose tree counts as another program's work, as its owner tells it:
// its pid while it is held (0: none), how many such children are being stopped now, and a count
// of every change. A child that is waited for moves its whole time into ours at once (its own and
// that of the children it waited for): readings taken before and after that do not compare.
struct LeftOut {
  pid_t pid = 0;
  uint16_t stopping = 0;
  uint16_t changes = 0;  // wraps: only ever compared for equality
  bool operator==(const LeftOut&) const = default;
};

// The CPU time of this program's own processes, and the count of changes of the child left out
// when it was read: times of different counts do not compare.
struct OwnCpuTicks {
  uint64_t ticks = 0;
  uint16_t era = 0;
};

// The CPU time of this program and every process it started that runs or has not been waited for
// (those waited for are in its own reaped time), less the tree `left_out` tells of. nullopt when
// /proc cannot be read, when children kept ending or the child left out changed while it was
// read, or while that child is being stopped.
std::optional<OwnCpuTicks> read_own_cpu_ticks(const std::function<LeftOut()>& left_out = {});

// The pids in a /proc/PID/task/TID/children text: "12 345 ".
std::vector<pid_t> parse_pid_list(std::string_view text);

// The resident set of a /proc/PID/statm text (its second number), in pages.
std::optional<uint64_t> parse_resident_pages(std::string_view statm);

// The memory that `pid`, a program this one started itself, holds with every process it started
// (resident pages, shared ones included). nullopt when it is not, or no longer, a child of this
// program, or cannot be read: a pid that has ended may already name another process.
std::optional<uint64_t> read_child_resident_bytes(pid_t pid);

}  // namespace qv
