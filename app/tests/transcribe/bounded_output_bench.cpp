// Memory of the reads of outside programs' output, each bounded: whisper-cli's JSON file (a
// three-hour meeting's 0.8 MB, 31 MB just under the bound, and a 512 MiB file past it) against
// parsing the whole value at once, as the run used to; the progress reader under 512 MiB of
// standard error without a line break; and the speaker-separation program printing a three-hour
// meeting's 5,000 turns, turn lines up to the bound, and turn lines without end. The peak
// resident size is reset before each run and reported as peak_rss_MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "app/tests/transcribe/bench_support.h"
#include "common/text.h"
#include "common/wav_writer.h"
#include "tests/support/test_support.h"
#include "transcribe/diarization.h"
#include "transcribe/whisper_output.h"
#include "transcribe/whisper_run.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// whisper-cli's output of `segments` segments, made once per size.
const fs::path& output_file(size_t segments) {
  static std::map<size_t, fs::path> made;
  if (auto it = made.find(segments); it != made.end()) return it->second;
  const fs::path path = test::bench_dir() / ("master-" + std::to_string(segments) + ".json");
  test::write_file(path, test::whisper_json(segments));
  return made[segments] = path;
}

// The run reads its file and deletes it: each iteration gets a fresh copy, made outside the timing.
void BM_ReadWhisperOutput(benchmark::State& state) {
  const fs::path& master = output_file(static_cast<size_t>(state.range(0)));
  const fs::path json = test::bench_dir() / "note.json";
  double peak = 0;
  size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(master, json, fs::copy_options::overwrite_existing);
    test::reset_peak_rss();
    state.ResumeTiming();
    auto run = read_whisper_output(json);
    if (!run) state.SkipWithError(run.error().c_str());
    if (run) kept = run->segments.size();
    peak = std::max(peak, test::peak_rss_mb());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(master)));
  state.counters["file_MB"] = static_cast<double>(fs::file_size(master)) / (1 << 20);
  state.counters["segments_out"] = static_cast<double>(kept);
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_ReadWhisperOutput)->Arg(4'000)->Arg(150'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor it replaced: the whole file, then the whole value, then the segments.
void BM_ParseWholeValue(benchmark::State& state) {
  const fs::path& master = output_file(static_cast<size_t>(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    test::reset_peak_rss();
    const Json value = Json::parse(to_valid_utf8(test::read_file(master)), nullptr, false);
    benchmark::DoNotOptimize(whisper_segments(value));
    peak = std::max(peak, test::peak_rss_mb());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(master)));
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_ParseWholeValue)->Arg(4'000)->Arg(150'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 512 MiB file (sparse: nothing is written) is refused unread.
void BM_ReadWhisperOutputPastTheBound(benchmark::State& state) {
  const fs::path json = test::bench_dir() / "huge.json";
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::write_file(json, "");
    fs::resize_file(json, std::uintmax_t{512} << 20);
    test::reset_peak_rss();
    state.ResumeTiming();
    auto run = read_whisper_output(json);
    if (run) state.SkipWithError("a file past the bound was read");
    peak = std::max(peak, test::peak_rss_mb());
  }
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_ReadWhisperOutputPastTheBound)->Unit(benchmark::kMillisecond)->UseRealTime();

// 512 MiB of standard error without a line break, then a percentage, through a pipe.
void BM_ProgressReaderWithoutLineBreaks(benchmark::State& state) {
  const size_t total = size_t{512} << 20;
  const std::string piece(1 << 20, 'x');
  double peak = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("no pipe");
    UniqueFd r(fds[0]), w(fds[1]);
    test::reset_peak_rss();
    std::thread writer([&] {
      for (size_t left = total; left > 0; left -= piece.size()) (void)write_all(w.get(), piece);
      (void)write_all(w.get(), " progress = 45%\n");
      w.reset();
    });
    auto [tx, rx] = make_channel<uint32_t>(unbounded);
    read_whisper_progress(std::move(r), std::move(tx));
    writer.join();
    if (rx.try_recv() != 45u) state.SkipWithError("the percentage was lost");
    peak = std::max(peak, test::peak_rss_mb());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_ProgressReaderWithoutLineBreaks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The separation program stands in as a shell script: 5,000 turns (a three-hour meeting), turn
// lines up to just under the bound, and turn lines without end.
const char* const kPrograms[] = {
    R"(awk 'BEGIN { for (i = 0; i < 5000; i++) printf "%.3f -- %.3f speaker_%02d\n", i * 2.1, i * 2.1 + 1.5, i % 4 }')",
    R"(yes "0.318 -- 6.865 speaker_00" | head -c 33000000)",
    R"(exec yes "0.318 -- 6.865 speaker_00")",
};

void BM_DiarizationOutput(benchmark::State& state) {
  const fs::path data = test::bench_dir() / "data";
  fs::create_directories(diarize_dir(data));
  fs::create_directories(segmentation_model_path(data).parent_path());
  test::write_file(segmentation_model_path(data), "");
  test::write_file(embedding_model_path(data), "");
  const fs::path program = test::bench_dir() / "diarize.sh";
  test::write_file(program, std::string("#!/bin/sh\n") + kPrograms[state.range(0)] + "\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path wav = test::bench_dir() / "meeting.wav";
  auto w = WavWriter::create(wav, 1);
  (void)w->write_sample(0);
  (void)w->finish();
  const EnvReader env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "QUENLIVAR_DIARIZE_BIN") return program.string();
    if (std::string_view(name) == "PATH") return "/usr/bin:/bin";
    return std::nullopt;
  };
  double peak = 0;
  size_t turns = 0;
  for (auto _ : state) {
    test::reset_peak_rss();
    auto run = run_diarization(data, wav, env);
    turns = run ? run->size() : 0;
    peak = std::max(peak, test::peak_rss_mb());
  }
  state.counters["turns"] = static_cast<double>(turns);
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_DiarizationOutput)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
