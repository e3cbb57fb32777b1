// Speaker labels from separation turns, on the sizes of a three-hour meeting (3k segments, 5k
// turns) and of a very long one (10k x 10k), with segments and turns spread evenly over the
// meeting: the rule word for word, where every segment scans every turn, against the turns
// indexed by start. One very long turn is the index's worst case: every segment then has to look
// at every turn that starts within that length before it.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/tests/transcribe/literal_labels.h"
#include "transcribe/meeting_transcription.h"

namespace qv {
namespace {

constexpr uint64_t kThreeHoursMs = 3ull * 60 * 60 * 1000;

std::vector<Segment> segments(size_t n) {
  std::vector<Segment> out;
  const uint64_t step = kThreeHoursMs / n;
  for (size_t i = 0; i < n; ++i) out.push_back({i * step, i * step + step * 9 / 10, "Some words were said here.", ""});
  return out;
}

std::vector<SpeakerTurn> turns(size_t n, bool one_long) {
  std::vector<SpeakerTurn> out;
  const uint64_t step = kThreeHoursMs / n;
  // Turns overlap their neighbours a little, as the program's turns do.
  for (size_t i = 0; i < n; ++i) out.push_back({std::to_string(i % 4 + 1), i * step, i * step + step * 5 / 4});
  if (one_long) out[0].end_ms = kThreeHoursMs;
  return out;
}

template <void (*label)(std::vector<Segment>&, const std::vector<SpeakerTurn>&, const std::string&)>
void BM_Labels(benchmark::State& state) {
  const auto segs = segments(static_cast<size_t>(state.range(0)));
  const auto ts = turns(static_cast<size_t>(state.range(1)), state.range(2) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = segs;
    state.ResumeTiming();
    label(copy, ts, "");
    benchmark::DoNotOptimize(copy.data());
  }
}
void BM_LiteralRule(benchmark::State& state) { BM_Labels<test::literal_label_from_turns>(state); }
void BM_IndexedTurns(benchmark::State& state) { BM_Labels<label_from_turns>(state); }

// {segments, turns, one turn as long as the meeting}
BENCHMARK(BM_LiteralRule)->Args({3000, 5000, 0})->Args({10000, 10000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedTurns)
    ->Args({3000, 5000, 0})
    ->Args({10000, 10000, 0})
    ->Args({10000, 10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
