// What the turns' readings cost: each weigh of a run that waits (every 100 ms while the readings
// hold it back) reads the CPU counters and this program's own CPU time, which scans /proc for the
// processes it started, and what each tool holds. That time is this program's own, so it does not
// hold a run back, but it is CPU the runs do not get.
//
// Cases:
//   OwnCpuTicks/<children>     read_own_cpu_ticks beside that many idle children of this program
//                              (counter processes: the processes /proc lists while it reads)
//   ChildResidentBytes         read_child_resident_bytes of one idle child
//   Weigh/<children>           one weigh's readings as system_readings makes them: the CPU
//                              reading and available memory, and one tool's memory
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "core/transcription_turns.h"
#include "platform/own_processes.h"

namespace qv {
namespace {

// Children that sleep until they are ended with this.
class IdleChildren {
 public:
  explicit IdleChildren(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~IdleChildren() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  pid_t first() const { return pids_.empty() ? -1 : pids_.front(); }

 private:
  std::vector<pid_t> pids_;
};

double processes_listed() {
  double n = 0;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
    ::closedir(dir);
  }
  return n;
}

void BM_OwnCpuTicks(benchmark::State& state) {
  const IdleChildren children(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(read_own_cpu_ticks());
  state.counters["processes"] = processes_listed();
}
BENCHMARK(BM_OwnCpuTicks)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_ChildResidentBytes(benchmark::State& state) {
  const IdleChildren children(1);
  for (auto _ : state) benchmark::DoNotOptimize(read_child_resident_bytes(children.first()));
}
BENCHMARK(BM_ChildResidentBytes)->Unit(benchmark::kMicrosecond);

void BM_Weigh(benchmark::State& state) {
  const IdleChildren children(static_cast<int>(state.range(0)));
  TranscriptionTurns::Readings readings = TranscriptionTurns::system_readings();
  for (auto _ : state) {
    benchmark::DoNotOptimize(readings.idle_cpus());
    benchmark::DoNotOptimize(readings.available_memory());
    benchmark::DoNotOptimize(readings.tool_memory(children.first()));
    // Readings closer than 10 ms are one: each weigh here is a reading of its own, as a wait's
    // weighs 100 ms apart are.
    state.PauseTiming();
    ::usleep(11000);
    state.ResumeTiming();
  }
  state.counters["processes"] = processes_listed();
}
BENCHMARK(BM_Weigh)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace qv
