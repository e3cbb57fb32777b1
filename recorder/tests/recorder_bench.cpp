// Cost of the recorder's per-second work: resampling a 48 kHz source, and the session's mixing
// and WAV writing of one second of stereo audio, next to plainly copying the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>

#include "common/wav_writer.h"
#include "mix.h"
#include "resample.h"

using namespace qv;
using namespace qv::recorder;

namespace {

std::vector<float> sine(size_t n, double freq, double rate) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return v;
}

// One second at 48 kHz, in the 10 ms packets a capture thread delivers.
void BM_Resample48kTo16k_PerSecond(benchmark::State& state) {
  auto input = sine(48000, 440, 48000);
  std::vector<float> out;
  out.reserve(16100);
  Resampler r(48000, 16000);
  for (auto _ : state) {
    out.clear();
    for (size_t pos = 0; pos < input.size(); pos += 480) r.process(std::span(input).subspan(pos, 480), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 48000);
}
BENCHMARK(BM_Resample48kTo16k_PerSecond);

// The session's pass over one second of stereo: next_frame, write_frame into the 8 KiB buffered
// writer (to /dev/null, so the disk does not count).
void BM_MixAndWriteStereo_PerSecond(benchmark::State& state) {
  auto mic = sine(16000, 440, 16000);
  auto sys = sine(16000, 660, 16000);
  std::vector<std::deque<float>> queues(2);
  const std::vector<rec::Source> kinds = {rec::Source::mic, rec::Source::system};
  const std::vector<size_t> active = {0, 1};
  auto wav = WavWriter::create("/dev/null", 2);
  for (auto _ : state) {
    state.PauseTiming();
    if (!wav->frame_fits() || wav->data_bytes() > (1u << 30)) wav = WavWriter::create("/dev/null", 2);
    queues[0].assign(mic.begin(), mic.end());
    queues[1].assign(sys.begin(), sys.end());
    state.ResumeTiming();
    while (auto f = next_frame(queues, kinds, active, 1600)) {
      if (!write_frame(*wav, *f, true)) state.SkipWithError("write failed");
    }
    while (auto f = next_frame(queues, kinds, active, 0)) write_frame(*wav, *f, true);
  }
  state.SetBytesProcessed(state.iterations() * 64000);
}
BENCHMARK(BM_MixAndWriteStereo_PerSecond);

// The same 64000 bytes written to /dev/null in 8 KiB pieces, and copied in memory.
void BM_PlainCopyToFile_PerSecond(benchmark::State& state) {
  std::vector<char> bytes(64000, 1);
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    for (size_t pos = 0; pos < bytes.size(); pos += 8192) {
      size_t n = std::min<size_t>(8192, bytes.size() - pos);
      benchmark::DoNotOptimize(::write(fd, bytes.data() + pos, n));
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * 64000);
}
BENCHMARK(BM_PlainCopyToFile_PerSecond);

void BM_PlainMemcpy_PerSecond(benchmark::State& state) {
  std::vector<char> src(64000, 1), dst(64000);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 64000);
}
BENCHMARK(BM_PlainMemcpy_PerSecond);

}  // namespace
