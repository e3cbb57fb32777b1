// Speed of reading a streamed generation: 100,000 lines of the engine's real shape, first parsed
// from memory, then end to end from the fake engine on loopback. A real engine sends 10 to 100
// pieces a second, so this is headroom, not a need; the figure to keep is about 200k lines/s.
// Then a runaway engine (a flood of small pieces, one line of 100 MB) against the streamed notes
// with every page event kept, as the page channel would queue them: the peak resident size must
// stay flat, a few MB above the process's own.
#include <benchmark/benchmark.h>

#include <string>

#include "app/tests/transcribe/bench_support.h"
#include "core/engine_address.h"
#include "notes/engine_client.h"
#include "notes/json_lines.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/fake_shell.h"

namespace qv {
namespace {

constexpr int kLines = 100'000;

// The body in writes of 1000 lines each, a piece of one or two words per line.
std::vector<std::string> answer_writes() {
  std::vector<std::string> writes;
  std::string batch;
  for (int i = 0; i < kLines; ++i) {
    batch += fake::generate_line(i % 7 == 0 ? "\n- " : " word");
    if (i % 1000 == 999) writes.push_back(std::move(batch)), batch.clear();
  }
  writes.push_back(batch + fake::generate_done_line());
  return writes;
}

void BM_ReadJsonLines(benchmark::State& state) {
  std::string body;
  for (const auto& w : answer_writes()) body += w;
  for (auto _ : state) {
    size_t pieces = 0;
    read_json_lines(body, [&](const nlohmann::json& line) {
      pieces += line.is_object();
      return LineAction::GoOn;
    });
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(state.iterations() * (kLines + 1));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadJsonLines)->Unit(benchmark::kMillisecond);

void BM_GenerateTextFromTheFakeEngine(benchmark::State& state) {
  fake::InProcessEngine engine;
  EngineAddress address;
  address.set_override(engine.url());
  fake::GenerateScript script;
  script.writes = answer_writes();
  for (auto _ : state) {
    state.PauseTiming();
    engine->edit([&](fake::Scenario& s) { s.generate.push_back(script); });
    state.ResumeTiming();
    size_t pieces = 0;
    auto text = generate_text(address, "m", "", "p", [&](const std::string&) { ++pieces; });
    if (!text || pieces != kLines) state.SkipWithError("the answer did not arrive whole");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * (kLines + 1));
}
BENCHMARK(BM_GenerateTextFromTheFakeEngine)->Unit(benchmark::kMillisecond);

// Arg 0: a flood of "word " pieces for up to 60 s (the notes bound ends it); arg 1: one 100 MB line.
void BM_RunawayEnginePeakRss(benchmark::State& state) {
  fake::InProcessEngine engine;
  EngineAddress address;
  address.set_override(engine.url());
  fake::GenerateScript script;
  if (state.range(0) == 0) script.flood_ms = 60000;
  else script.huge_line_bytes = 100'000'000;
  double peak_above = 0;
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    engine->edit([&](fake::Scenario& s) { s.generate.push_back(script); });
    auto page = std::make_shared<test::FakeShell>(std::filesystem::path("/nonexistent"));
    test::reset_peak_rss();
    const double before = test::peak_rss_mb();  // just reset: what the process holds now
    state.ResumeTiming();
    auto text = generate_streaming(address, "m", "", "p", page, "meeting");
    if (text) state.SkipWithError("a runaway answer was taken as notes");
    peak_above = std::max(peak_above, test::peak_rss_mb() - before);
    events = page->events().size();
  }
  state.counters["peak_rss_above_start_MB"] = peak_above;
  state.counters["page_events"] = static_cast<double>(events);
}
BENCHMARK(BM_RunawayEnginePeakRss)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
