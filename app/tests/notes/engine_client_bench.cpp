// Speed of reading a streamed generation: 100,000 lines of the engine's real shape, first parsed
// from memory, then end to end from the fake engine on loopback. A real engine sends 10 to 100
// pieces a second, so this is headroom, not a need; the figure to keep is about 200k lines/s.
#include <benchmark/benchmark.h>

#include "core/engine_address.h"
#include "notes/engine_client.h"
#include "notes/json_lines.h"
#include "tests/fakes/fake_ollama.h"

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
  set_engine_base_url_override(engine.url());
  fake::GenerateScript script;
  script.writes = answer_writes();
  for (auto _ : state) {
    state.PauseTiming();
    engine->edit([&](fake::Scenario& s) { s.generate.push_back(script); });
    state.ResumeTiming();
    size_t pieces = 0;
    auto text = generate_text("m", "", "p", [&](const std::string&) { ++pieces; });
    if (!text || pieces != kLines) state.SkipWithError("the answer did not arrive whole");
    benchmark::DoNotOptimize(text);
  }
  clear_engine_base_url_override();
  state.SetItemsProcessed(state.iterations() * (kLines + 1));
}
BENCHMARK(BM_GenerateTextFromTheFakeEngine)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
