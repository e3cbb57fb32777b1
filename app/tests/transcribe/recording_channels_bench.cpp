// The channel split of a long recording, the hot path of every two-channel transcription: both
// channels extracted and both stems' mean levels read, on a generated stereo 16 kHz file,
// against a plain 64 KiB read/write copy of the same bytes (the floor). Memory must stay flat
// from 10 to 60 minutes: the peak resident size is reset before each run and reported.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/tests/transcribe/bench_support.h"
#include "common/files.h"
#include "common/wav_writer.h"
#include "tests/support/test_support.h"
#include "transcribe/recording_channels.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A stereo recording of `minutes`, made once per length: a voice-like tone left, noise right.
fs::path recording(int minutes) {
  static std::map<int, fs::path> made;
  if (auto it = made.find(minutes); it != made.end()) return it->second;
  const fs::path path = test::bench_dir() / ("rec-" + std::to_string(minutes) + ".wav");
  auto w = WavWriter::create(path, 2);
  std::vector<int16_t> block(2 * 16000);
  uint32_t noise = 1;
  for (int second = 0; second < minutes * 60; ++second) {
    for (size_t i = 0; i < block.size(); i += 2) {
      noise = noise * 1664525u + 1013904223u;
      block[i] = static_cast<int16_t>((i * 37 + static_cast<size_t>(second)) % 4000) - 2000;
      block[i + 1] = static_cast<int16_t>(noise >> 20) - 2048;
    }
    (void)w->write_samples(block);
  }
  (void)w->finish();
  made[minutes] = path;
  return path;
}

void BM_ChannelSplit(benchmark::State& state) {
  const fs::path in = recording(static_cast<int>(state.range(0)));
  const fs::path mic = test::bench_dir() / "mic.wav", sys = test::bench_dir() / "system.wav";
  double peak = 0;
  for (auto _ : state) {
    test::reset_peak_rss();
    auto a = extract_channel(in, mic, 0);
    auto b = extract_channel(in, sys, 1);
    if (!a || !b) state.SkipWithError("extract_channel failed");
    benchmark::DoNotOptimize(mean_abs_sample(mic) + mean_abs_sample(sys));
    peak = std::max(peak, test::peak_rss_mb());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(in)));
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_ChannelSplit)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes copied once with 64 KiB reads and writes.
void BM_CopyFloor(benchmark::State& state) {
  const fs::path in = recording(static_cast<int>(state.range(0)));
  const fs::path out = test::bench_dir() / "copy.wav";
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    UniqueFd src(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (;;) {
      const ssize_t n = ::read(src.get(), buf.data(), buf.size());
      if (n <= 0) break;
      if (!write_all(dst.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(in)));
}
BENCHMARK(BM_CopyFloor)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
