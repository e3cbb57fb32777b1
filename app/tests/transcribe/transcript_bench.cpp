// The text side of a transcription: a whisper-cli output of 20,000 segments turned into merged
// segments (against the parse alone), merge_segments on a monologue of 1k to 100k segments that
// all merge into one (time per segment must stay flat; the literal whole-text collapse is the
// quadratic baseline), and normalize_text / is_noise_text on 10k realistic segments, with and
// without the ASCII shortcut.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/tests/transcribe/literal_merge.h"
#include "common/json.h"
#include "common/text.h"
#include "transcribe/transcript_assembly.h"
#include "transcribe/whisper_output.h"

namespace qv {
namespace {

// Mostly English with some Spanish, a few noise lines, as a meeting's segments read.
const std::vector<std::string> kLines = {
    " So the first thing we need to look at is the budget for next quarter.",
    " Yeah, I think that makes sense, but let's check with the finance team first.",
    " Okay.",
    " [BLANK_AUDIO]",
    " ¿Podemos revisar el calendario de la próxima reunión?",
    " Sí, claro, lo revisamos mañana por la mañana.",
    " I'll send the notes to everyone after the call, including the action items.",
    " Thank you.",
    " The deployment went out on Tuesday and we haven't seen any regressions so far.",
    " Perfecto, entonces seguimos con el plan que acordamos.",
    " (keyboard clicking)",
    " Can you share your screen? I can't see the slides yet.",
};

std::vector<Segment> realistic_segments(size_t n) {
  std::vector<Segment> out;
  for (size_t i = 0; i < n; ++i) out.push_back({i * 3000, i * 3000 + 2500, kLines[i % kLines.size()], ""});
  return out;
}

// whisper-cli's JSON output, tab-indented as it writes it.
std::string whisper_json(size_t segments) {
  std::string s = "{\n\t\"systeminfo\": \"AVX = 1 | AVX2 = 1\",\n\t\"model\": {\n\t\t\"type\": \"small\"\n\t},\n";
  s += "\t\"result\": {\n\t\t\"language\": \"en\"\n\t},\n\t\"transcription\": [\n";
  for (size_t i = 0; i < segments; ++i) {
    const uint64_t from = i * 3000, to = from + 2500;
    s += "\t\t{\n\t\t\t\"timestamps\": {\n\t\t\t\t\"from\": \"00:00:00,000\",\n\t\t\t\t\"to\": \"00:00:02,500\"\n\t\t\t},\n";
    s += "\t\t\t\"offsets\": {\n\t\t\t\t\"from\": " + std::to_string(from) + ",\n\t\t\t\t\"to\": " + std::to_string(to) +
         "\n\t\t\t},\n";
    s += "\t\t\t\"text\": \"" + kLines[i % kLines.size()] + "\"\n\t\t}";
    s += i + 1 < segments ? ",\n" : "\n";
  }
  s += "\t]\n}\n";
  return s;
}

const std::string& output_file() {
  static const std::string text = whisper_json(20'000);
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
