#pragma once
// This program and the processes it started, as /proc shows them: the CPU time they have used,
// and the memory one of the programs it started holds. What other programs keep busy is what the
// computer keeps busy less this, whatever our own work is doing at the moment.
#include <sys/types.h>

#include <cstdint>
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
// not in the table.
std::vector<ProcessTimes> process_tree(pid_t root, const std::vector<ProcessTimes>& table);

// The CPU time of a tree: each member's own and that of the children it has waited for. A child
// moves from the one to the other when its parent waits for it, so the sum stays whole, as long
// as the tree was read while nobody in it waited for anyone.
uint64_t tree_ticks(const std::vector<ProcessTimes>& tree);

// Whether `again`, the members of a tree read a second time, shows the tree read first with no
// child waited for in between: every member still there, none with more reaped time. Otherwise a
// child may have been counted twice (before and after its parent waited for it) or not at all.
bool nothing_reaped(const std::vector<ProcessTimes>& first, const std::vector<ProcessTimes>& again);

// The CPU time of this program and every process it started that runs or has not been waited for
// (those waited for are in its own reaped time). nullopt when /proc cannot be read, or when
// children kept ending while it was read.
std::optional<uint64_t> read_own_cpu_ticks();

// The pids in a /proc/PID/task/TID/children text: "12 345 ".
std::vector<pid_t> parse_pid_list(std::string_view text);

// The resident set of a /proc/PID/statm text (its second number), in pages.
std::optional<uint64_t> parse_resident_pages(std::string_view statm);

// The memory that `pid`, a program this one started itself, holds with every process it started
// (resident pages, shared ones included). nullopt when it is not, or no longer, a child of this
// program, or cannot be read: a pid that has ended may already name another process.
std::optional<uint64_t> read_child_resident_bytes(pid_t pid);

}  // namespace qv
