// The text side of a transcription: a whisper-cli output of 20,000 segments turned into merged
// segments (against the parse alone), merge_segments on a monologue of 1k to 100k segments that
// all merge into one (time per segment must stay flat; the literal whole-text collapse is the
// quadratic baseline), and normalize_text / is_noise_text on 10k realistic segments, with and
// without the ASCII shortcut.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/tests/transcribe/bench_support.h"
#include "app/tests/transcribe/literal_merge.h"
#include "common/json.h"
#include "common/text.h"
#include "transcribe/transcript_assembly.h"
#include "transcribe/whisper_output.h"

namespace qv {
namespace {

const std::vector<std::string>& kLines = test::kMeetingLines;

std::vector<Segment> realistic_segments(size_t n) {
  std::vector<Segment> out;
  for (size_t i = 0; i < n; ++i) out.push_back({i * 3000, i * 3000 + 2500, kLines[i % kLines.size()], ""});
  return out;
}

const std::string& output_file() {
  static const std::string text = test::whisper_json(20'000);
  return text;
}

void BM_WhisperSanitize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(to_valid_utf8(output_file()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_file().size()));
}
BENCHMARK(BM_WhisperSanitize)->Unit(benchmark::kMillisecond);

void BM_WhisperParseOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_strict(output_file()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_file().size()));
}
BENCHMARK(BM_WhisperParseOnly)->Unit(benchmark::kMillisecond);

void BM_WhisperToSegments(benchmark::State& state) {
  size_t kept = 0;
  for (auto _ : state) {
    auto value = parse_strict(output_file());
    auto segments = merge_segments(drop_noise_segments(whisper_segments(*value)));
    kept = segments.size();
    benchmark::DoNotOptimize(segments);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_file().size()));
  state.counters["segments_out"] = static_cast<double>(kept);
}
BENCHMARK(BM_WhisperToSegments)->Unit(benchmark::kMillisecond);

// One speaker talking on with gaps of at most 2.5 s: every segment merges into the first.
std::vector<Segment> monologue(size_t n) {
  std::vector<Segment> out;
  for (size_t i = 0; i < n; ++i) {
    std::string text = kLines[i % kLines.size()];
    if (i % 7 == 3) text += "  and  then-";  // double spaces and a hyphen now and then
    out.push_back({i * 4000, i * 4000 + 1500, std::move(text), "1"});
  }
  return out;
}

template <std::vector<Segment> (*Merge)(std::vector<Segment>)>
void BM_MergeMonologue(benchmark::State& state) {
  const auto input = monologue(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = input;
    state.ResumeTiming();
    benchmark::DoNotOptimize(Merge(std::move(copy)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MergeMonologue<merge_segments>)
    ->Name("BM_MergeMonologue")->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeMonologue<test::literal_merge>)
    ->Name("BM_MergeMonologueLiteral")->Arg(1'000)->Arg(4'000)->Unit(benchmark::kMicrosecond);

template <std::string (*Normalize)(std::string_view)>
void BM_Normalize(benchmark::State& state) {
  const auto segments = realistic_segments(10'000);
  size_t bytes = 0;
  for (const auto& s : segments) bytes += s.text.size();
  for (auto _ : state)
    for (const auto& s : segments) benchmark::DoNotOptimize(Normalize(s.text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Normalize<normalize_text>)->Name("BM_NormalizeAsciiShortcut")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Normalize<normalize_text_general>)->Name("BM_NormalizeIcuEveryCodePoint")->Unit(benchmark::kMillisecond);

void BM_IsNoise(benchmark::State& state) {
  const auto segments = realistic_segments(10'000);
  for (auto _ : state)
    for (const auto& s : segments) benchmark::DoNotOptimize(is_noise_text(s.text));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segments.size()));
}
BENCHMARK(BM_IsNoise)->Unit(benchmark::kMillisecond);

void BM_DropRepeated(benchmark::State& state) {
  const auto segments = realistic_segments(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(drop_repeated_segments(segments));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segments.size()));
}
BENCHMARK(BM_DropRepeated)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
