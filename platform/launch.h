#pragma once
// Starting a program in a new process, the step beneath Child::spawn. The child shares our memory
// until it execs, as posix_spawn's does, and takes only async-signal-safe steps; unlike
// posix_spawn it can ask for a signal when the program ends, so a conversion or an unpacking
// never outlives a crash of ours.
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <expected>

namespace qv {

struct LaunchPlan {
  const char* program = nullptr;           // used as given
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;               // nullptr keeps ours
  std::array<int, 3> dup_from{-1, -1, -1}; // a descriptor above 2 that becomes stream i
  std::array<bool, 3> null{};              // stream i reads or writes /dev/null
  bool own_group = false;                  // a process group of its own
  int death_signal = 0;                    // sent to the child when this program ends; 0: none
  sigset_t defaults{};                     // dispositions set back to the default (ours are ignored)
};

// The child's pid, or the error number of the step that failed (the child is then reaped).
// Streams not named in the plan are inherited; every descriptor above 2 is closed; the child
// starts with no signal blocked. With a death signal the child is started from one thread that
// lives as long as the program: the kernel sends it when the starting thread ends, and the
// calling thread (a command's) may end long before its child does.
std::expected<pid_t, int> launch(const LaunchPlan& plan);

}  // namespace qv
