// A batch of meetings started together, against the same whisper-cli command lines run one after
// another, in one run. N one-minute meetings go through the program's own commands
// (start_processing on the state start-up builds, each job on its own thread) with the real
// whisper-cli and a model of the real tiny model's size (random weights, so a run costs what a
// real one does); speaker separation is the fake program, so nothing reaches the network. The
// requests reach the commands as the window delivers them: each takes its place in the line as it
// arrives and is served on a thread of its own.
//
// Counters: ratio (the batch's time / the time one after another; the goal is at most 1.0 on a
// quiet computer, 1.5 beside busy threads),
// most_at_once (the most whisper-cli runs seen at once, from a wrapper that logs each run's start
// and end around the real program, its wait included), allowed (what the turns allow on this
// computer: a quarter of the cores, or fewer when the memory free before the batch holds fewer
// runs), allowed_by_memory (the runs of the model that memory holds), runs (whisper-cli runs on
// each side), both times in seconds, and what one run took on average on each side.
//
// Arguments:
//   meetings  N
//   turns     whether the turns decide (1), every meeting runs at once (0), as before they existed,
//             or the turns weigh only the cores and the memory (2), as before they weighed the CPUs
//             other programs keep busy
//   busy      how many busy threads another program keeps beside both sides (tests/fakes/
//             busy_threads, started before and ended after, apart from this program's processes
//             as another program's are)
//   channels  1: one-channel recordings, as an import makes them; 2: as Record makes them with
//             both sources, the microphone left and the system sound right, both carrying speech,
//             so each meeting runs whisper-cli once per channel (one after another: each channel
//             taken out of its recording beforehand, and the same command line on it)
//   slow      1: whisper-cli behind a wrapper that waits 1.5 s before it starts the real one, as a
//             model that loads slowly does (both sides)
// Cases: 8 meetings on a quiet computer (one and two channels), 6 beside busy threads on half the
// CPUs, and 4 beside busy threads on a quarter and on half of them, two-channel and slow-loading.
// Run as, for example:
//   processing_batch_bench --benchmark_filter='BM_MeetingsStartedTogether/meetings:4/turns:1/busy:2/channels:2/slow:0'
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app_state.h"
#include "commands/commands.h"
#include "commands/processing_commands.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/fake_programs.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"
#include "tests/support/whisper_fixture.h"
#include "transcribe/diarization.h"
#include "transcribe/recording_channels.h"
#include "transcribe/whisper_run.h"
#include "transcribe/whisper_tool.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr double kMeetingSeconds = 60;

// The runs the wrapper logged as "<pid> start|end <ns>" lines.
std::vector<test::RunSpan> logged_runs(const fs::path& log) {
  std::map<std::string, test::RunSpan> by_pid;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string pid, what;
    int64_t ns = 0;
    if (!(fields >> pid >> what >> ns)) continue;
    if (what == "start") by_pid[pid].start_ns = ns;
    else by_pid[pid].end_ns = ns;
  }
  std::vector<test::RunSpan> runs;
  for (const auto& [pid, span] : by_pid) runs.push_back(span);
  return runs;
}

// `count` threads of another program kept busy for as long as this lives, ended with it. Started
// apart from this program (its starter ends at once, so it belongs to no process of ours), as the
// turns count whatever this program and the processes it started use as this program's own. It
// ends by itself after `seconds`, should this program end without ending it.
class BusyThreads {
 public:
  explicit BusyThreads(int count, int seconds = 1800) {
    if (count <= 0) return;
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "\"$0\" \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                    (test::fakes_dir() / "busy_threads").string(), std::to_string(count), std::to_string(seconds)};
    auto started = run_and_capture(options);
    if (!started || !started->status.success()) throw std::runtime_error("Couldn't start the busy threads.");
    end_ = test::process_end_fd(static_cast<pid_t>(std::stol(started->out)));
    if (!end_) throw std::runtime_error("Couldn't watch the busy threads.");
  }
  ~BusyThreads() {
    if (end_) (void)::syscall(SYS_pidfd_send_signal, end_.get(), SIGKILL, nullptr, 0);
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

  // Whether they still run: a case that outlived them measured part of its time on a quiet computer.
  bool running() const {
    if (!end_) return true;
    pollfd p{end_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  UniqueFd end_;  // a pidfd: its signal reaches no other process, whatever becomes of the pid
};

double mean_run_seconds(const std::vector<test::RunSpan>& runs) {
  double total = 0;
  size_t ended = 0;
  for (const auto& r : runs) {
    if (!r.end_ns) continue;
    total += static_cast<double>(*r.end_ns - r.start_ns) / 1e9;
    ++ended;
  }
  return ended ? total / static_cast<double>(ended) : 0;
}

// A data folder as the program leaves it once its tools are in place, with `n` meetings of a
// minute each.
struct Batch {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path log = tmp / "whisper-runs.log";
  fs::path model = data / "models" / "ggml-base.bin";
  fs::path cli = data / "bin" / kWhisperCliName;
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  AppState* state = nullptr;
  std::vector<std::string> ids;
  // The files whisper-cli runs on, one after another: each recording, or each of its channels.
  std::vector<std::pair<std::string, fs::path>> inputs;

  Batch(int n, int channels, bool slow) {
    if (auto set_up = setup_app(shell); !set_up) throw std::runtime_error(set_up.error());
    state = shell->state();
    // Where the program looks for whisper-cli first: a wrapper that logs each run around the real
    // one, and waits before it when the model loads slowly.
    fs::create_directories(cli.parent_path());
    test::write_file(cli, "#!/bin/sh\necho \"$$ start $(date +%s%N)\" >> '" + log.string() + "'\n" +
                              (slow ? "sleep 1.5\n" : "") + "'" + test::whisper_cli().string() +
                              "' \"$@\"\ncode=$?\necho \"$$ end $(date +%s%N)\" >> '" + log.string() +
                              "'\nexit $code\n");
    fs::permissions(cli, fs::perms::owner_all);
    fs::create_directories(model.parent_path());
    fs::create_symlink(test::whisper_bench_model(), model);
    // Speaker separation in place, so speakers_ready holds and nothing is downloaded.
    test::install_fake(diarize_dir(data) / kDiarizeProgramName, "fake_diarization", tmp / "diarize-fake",
                       Json::parse(R"([{"turns": [[0.0, 30.0, 0], [30.0, 60.0, 1]]}])"));
    fs::create_directories(segmentation_model_path(data).parent_path());
    test::write_file(segmentation_model_path(data), "");
    test::write_file(embedding_model_path(data), "");
    fs::create_directories(tmp / "channels");
    for (int i = 0; i < n; ++i) {
      const std::string name = "meeting-" + std::to_string(i);
      const fs::path wav = data / "recordings" / (name + ".wav");
      test::write_speech_like_wav(wav, kMeetingSeconds, static_cast<uint16_t>(channels));
      auto m = state->library.insert(wav.string(), static_cast<int64_t>(kMeetingSeconds * 1000), "auto");
      if (!m) throw std::runtime_error(m.error());
      ids.push_back(m->id);
      if (channels == 1) {
        inputs.emplace_back(m->id, wav);
        continue;
      }
      for (uint16_t c = 0; c < 2; ++c) {
        const fs::path one = tmp / "channels" / (name + (c == 0 ? "-mic.wav" : "-system.wav"));
        if (auto taken = extract_channel(wav, one, c); !taken) throw std::runtime_error(taken.error());
        inputs.emplace_back(m->id, one);
      }
    }
  }

  // The same command line as every run of the batch, once per input, one after another.
  Seconds one_after_another() {
    WhisperRunOptions options;
    options.output_names = &state->temp_names;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& [id, input] : inputs) {
      auto run = run_whisper(cli, model, input, "auto", shell, id, 0, 100, options);
      if (!run) throw std::runtime_error(run.error());
    }
    return std::chrono::steady_clock::now() - t0;
  }

  // Every meeting started as the Library starts it, the requests delivered as the window delivers
  // them, and waited for until no job is left.
  Seconds started_together() {
    struct Answers {
      std::atomic<size_t> came{0}, refused{0};
    };
    auto answers = std::make_shared<Answers>();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& id : ids) {
      Request request{"start_processing", Json{{"meetingId", id}}, Responder([answers](bool ok, const Json&) {
                        if (!ok) ++answers->refused;
                        ++answers->came;
                      }),
                      shell};
      serve_request_on_worker(invoke_handler, std::move(request), on_request_arrival);
    }
    // A job leaves the processing set before its last event, so each new event is the time to look.
    const auto deadline = t0 + std::chrono::hours(1);
    for (;;) {
      const size_t seen = shell->events().size();
      // Every command has answered, so every meeting it admitted is in the set until its job ends.
      if (answers->came == ids.size() && state->processing.lock()->empty()) break;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the batch took over an hour");
      shell->await_events(seen, deadline);
    }
    const Seconds took = std::chrono::steady_clock::now() - t0;
    if (answers->refused > 0) throw std::runtime_error("a meeting was not started");
    for (const auto& id : ids) {
      auto row = state->library.read(id);
      if (!row || row->status != "transcribed") throw std::runtime_error("a meeting was not transcribed");
    }
    return took;
  }
};

// What decides how many run at once: nothing (every meeting at once, as before there were
// turns), the turns, or the turns weighing the cores and the memory but not the idle CPUs.
enum class Turns { none = 0, all = 1, cores_and_memory = 2 };

void BM_MeetingsStartedTogether(benchmark::State& bench) {
  const int n = static_cast<int>(bench.range(0));
  const auto turns = static_cast<Turns>(bench.range(1));
  const int busy = static_cast<int>(bench.range(2));
  const int channels = static_cast<int>(bench.range(3));
  const bool slow = bench.range(4) != 0;
  for (auto _ : bench) {
    try {
      Batch batch(n, channels, slow);
      const BusyThreads beside(busy);
      const unsigned cores = usable_cores().value_or(1);
      const std::optional<uint64_t> memory = available_memory_bytes();
      const uint64_t per_run = whisper_run_bytes(batch.model);
      unsigned allowed = turns_allowed(cores, memory, per_run);
      // What the memory alone allows: the runs of the chosen model that the memory free before
      // the batch holds (-1: unknown).
      bench.counters["allowed_by_memory"] = memory ? static_cast<double>(*memory / per_run) : -1;
      if (turns == Turns::none) {
        // As many at once as there are meetings.
        allowed = static_cast<unsigned>(n);
        const unsigned all_cores = 4 * allowed;
        batch.state->transcription_turns.replace_readings(
            {[all_cores] { return all_cores; }, [] { return std::optional<uint64_t>(); }});
      } else if (turns == Turns::cores_and_memory) {
        TranscriptionTurns::Readings readings = TranscriptionTurns::system_readings();
        readings.idle_cpus = nullptr;
        batch.state->transcription_turns.replace_readings(std::move(readings));
      }
      // Once beforehand, so neither side pays for reading the model from the disk.
      WhisperRunOptions warm;
      warm.output_names = &batch.state->temp_names;
      (void)run_whisper(batch.cli, batch.model, batch.inputs[0].second, "auto", batch.shell, batch.ids[0], 0, 100, warm);

      const Seconds alone = batch.one_after_another();
      const double run_alone = mean_run_seconds(logged_runs(batch.log));
      fs::remove(batch.log);
      const Seconds together = batch.started_together();
      const std::vector<test::RunSpan> runs = logged_runs(batch.log);
      if (!beside.running()) throw std::runtime_error("the busy threads ended before the case did");
      // Both channels of every meeting ran, as one after another.
      if (runs.size() != batch.inputs.size()) throw std::runtime_error("the batch ran whisper-cli on other inputs");
      bench.SetIterationTime(together.count());
      bench.counters["ratio"] = together / alone;
      bench.counters["most_at_once"] = static_cast<double>(test::most_at_once(runs));
      // What one run took on average on each side: longer together means the runs slowed each
      // other (or whatever else the computer ran meanwhile slowed them).
      bench.counters["run_alone_s"] = run_alone;
      bench.counters["run_together_s"] = mean_run_seconds(runs);
      bench.counters["allowed"] = allowed;
      bench.counters["runs"] = static_cast<double>(runs.size());
      bench.counters["together_s"] = together.count();
      bench.counters["one_after_another_s"] = alone.count();
    } catch (const std::exception& e) {
      bench.SkipWithError(e.what());
      break;
    }
  }
}
// Beside busy threads on a quarter and on half the CPUs this process may use.
void Cases(benchmark::internal::Benchmark* b) {
  const int64_t cores = usable_cores().value_or(4);
  const int64_t quarter = std::max<int64_t>(cores / 4, 1), half = std::max<int64_t>(cores / 2, 1);
  b->Args({8, 1, 0, 1, 0})->Args({8, 0, 0, 1, 0})->Args({6, 1, half, 1, 0})->Args({6, 2, half, 1, 0});
  b->Args({8, 1, 0, 2, 0});
  for (const int64_t busy : {quarter, half}) b->Args({4, 1, busy, 2, 0})->Args({4, 1, busy, 1, 1});
}
BENCHMARK(BM_MeetingsStartedTogether)
    ->ArgNames({"meetings", "turns", "busy", "channels", "slow"})
    ->Apply(Cases)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv
