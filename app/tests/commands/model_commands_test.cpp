/*
 * Tests the model commands by calling them through the dispatcher, as the page does, against an
 * in-process fake engine that each test edits to script its answers. Each test checks both the
 * answer and the events the shell received. The fixture gives each test a fresh data folder and
 * points the engine address at the fake. `events()` flattens what the shell received into
 * comparable strings.
 */
#include "notes/model_commands.h"

#include <gtest/gtest.h>

#include <chrono>

#include "commands/commands.h"
#include "core/engine_address.h"
#include "notes/engine_client.h"
#include "notes/piece_batcher.h"
#include "app_state.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/command_call.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using Answer = test::CommandAnswer;

// The commands as the page calls them: through the dispatcher, against the fake engine.
struct ModelCommands : ::testing::Test {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  fake::InProcessEngine engine;

  void SetUp() override {
    ASSERT_TRUE(setup_app(shell));
    // Every command in every test reaches the fake engine through this override;
    // `EngineDownRejectsEveryCommand` replaces it.
    shell->state()->engine_address.set_override(engine.url());
  }

  Answer call(const std::string& name, Json args = Json::object()) {
    auto a = test::call_command(name, std::move(args), shell);
    // A dispatch that yields nothing fails the test without stopping it, and a default Answer lets
    // the checks that follow still run.
    EXPECT_TRUE(a) << name;
    return a.value_or(Answer{});
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Each event becomes "name json", so a whole sequence of events compares in one EXPECT_EQ.
    for (const auto& [name, payload] : shell->events()) out.push_back(name + " " + dump_json(payload));
    return out;
  }
};

TEST_F(ModelCommands, EngineDownRejectsEveryCommand) {
  // The fake engine does not listen at this address, so every command fails with the engine-down
  // text and emits no event.
  shell->state()->engine_address.set_override("http://127.0.0.1:1");
  for (auto [name, args] : {std::pair<const char*, Json>{"ai_list_models", Json::object()},
                            {"ai_ensure_model", Json{{"name", "m"}}},
                            {"ai_generate", Json{{"model", "m"}, {"prompt", "p"}}}}) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, kEngineDownText) << name;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(ModelCommands, ListsModelsInTheEnginesOrder) {
  auto empty = call("ai_list_models");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(dump_json(empty.value), "[]");
  engine->edit([](fake::Scenario& s) {
    s.tags_body = R"({"models":[{"name":"z:1b","size":7},{"name":"a:2b","size":1.5},{"name":"b"}]})";
  });
  auto listed = call("ai_list_models");
  ASSERT_TRUE(listed.ok);
  // Traced from the body: z:1b keeps size 7 and comes before a:2b, as the engine listed them. The
  // fractional 1.5 becomes 0. b has no size and is left out.
  EXPECT_EQ(dump_json(listed.value), R"([{"name":"z:1b","sizeBytes":7},{"name":"a:2b","sizeBytes":0}])");
  // A body that is not JSON makes the listing fail rather than come back empty.
  engine->edit([](fake::Scenario& s) { s.tags_body = "<html>"; });
  EXPECT_FALSE(call("ai_list_models").ok);
}

TEST_F(ModelCommands, EnsureModelReportsEachLine) {
  auto a = call("ai_ensure_model", Json{{"name", "qwen2.5:3b-instruct"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value.is_null());
  auto pull = [](int pct, bool done) {
    return "model-pull " + dump_json(Json{{"done", done}, {"name", "qwen2.5:3b-instruct"}, {"pct", pct}});
  };
  // The fake's pull yields seven progress lines, each reported as one event. Only the last carries
  // done true, and its pct is 0.
  EXPECT_EQ(events(), (std::vector<std::string>{pull(0, false), pull(0, false), pull(50, false), pull(100, false),
                                                pull(0, false), pull(0, false), pull(0, true)}));
  EXPECT_EQ(engine->installed(), std::vector<std::string>{"qwen2.5:3b-instruct"});
}

// The engine answers an unknown name with 200 and a lone error line: that is no download.
TEST_F(ModelCommands, EnsureModelChecksAPullThatNeverSucceeded) {
  engine->edit([](fake::Scenario& s) { s.pull = "error_only"; });
  auto missing = call("ai_ensure_model", Json{{"name", "qwen9"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Couldn't download qwen9.");
  // The lone error line still produces one not-done event before the command fails.
  EXPECT_EQ(events(), std::vector<std::string>{"model-pull " + dump_json(Json{{"done", false}, {"name", "qwen9"}, {"pct", 0}})});

  engine->edit([](fake::Scenario& s) { s.pull = "ok"; });
  ASSERT_TRUE(call("ai_ensure_model", Json{{"name", "qwen9"}}).ok);
  engine->edit([](fake::Scenario& s) { s.pull = "error_only"; });
  // Once qwen9 is installed, an error-only pull counts as success.
  EXPECT_TRUE(call("ai_ensure_model", Json{{"name", "qwen9"}}).ok) << "listed afterwards";

  engine->edit([](fake::Scenario& s) { s.pull = "refuse404"; });
  // A 404 refusal fails with the same text even though qwen9 was installed earlier.
  EXPECT_EQ(call("ai_ensure_model", Json{{"name", "qwen9"}}).value, "Couldn't download qwen9.");
}

TEST_F(ModelCommands, GenerateSendsAnEmptySystemAndKeepsBlanks) {
  // Both a missing system and a null system must send "system":"" in the request body.
  for (Json args : {Json{{"model", "m"}, {"prompt", "p"}}, Json{{"model", "m"}, {"prompt", "p"}, {"system", nullptr}}}) {
    engine->edit([](fake::Scenario& s) { s.generate.push_back(fake::generate_answer({"\n  Hi", " there \n"})); });
    auto a = call("ai_generate", args);
    ASSERT_TRUE(a.ok) << a.value;
    // Pieces are joined as they came, with leading and trailing blanks and newlines kept.
    EXPECT_EQ(a.value, "\n  Hi there \n");
    EXPECT_EQ(engine->requests_to("/api/generate").back().body,
              R"({"model":"m","options":{"num_ctx":8192,"temperature":0.2},"prompt":"p","stream":true,"system":""})");
  }
  const std::string t1 = "ai-token " + dump_json(Json{{"done", false}, {"token", "\n  Hi"}});
  const std::string t2 = "ai-token " + dump_json(Json{{"done", false}, {"token", " there \n"}});
  // Each of the two runs emits one event per piece, and none of them is marked done.
  EXPECT_EQ(events(), (std::vector<std::string>{t1, t2, t1, t2}));
}

TEST_F(ModelCommands, AFloodOfPiecesReachesThePageJoined) {
  fake::GenerateScript flood;
  flood.flood_pieces = 20000;
  engine->edit([&](fake::Scenario& s) { s.generate.push_back(flood); });
  const auto start = std::chrono::steady_clock::now();
  auto a = call("ai_generate", Json{{"model", "m"}, {"prompt", "p"}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(a.ok) << a.value;
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "word ";
  EXPECT_EQ(a.value, expected);
  std::string streamed;
  for (const auto& [name, payload] : shell->events()) {
    ASSERT_EQ(name, "ai-token");
    EXPECT_EQ(payload["done"], false);
    streamed += payload["token"].get<std::string>();
  }
  EXPECT_EQ(streamed, expected) << "every character, in order";
  // Pieces are batched per interval. For example, a call lasting ten intervals may emit at most
  // twelve events, however many of the 20000 pieces arrived.
  EXPECT_LE(shell->events().size(), static_cast<size_t>(elapsed / kPieceEventInterval) + 2);
}

TEST_F(ModelCommands, SummarizeMeetingWritesTheNotes) {
  AppState& state = *shell->state();
  auto m = state.library.insert((data / "recordings" / "a.wav").string(), 1000, "auto");
  ASSERT_TRUE(m);
  ASSERT_TRUE(state.library.store_text(m->id, "Hello.", {}, "", "transcribed"));
  auto off = call("summarize_meeting", Json{{"meetingId", m->id}});
  EXPECT_FALSE(off.ok);
  // Summaries are off in the default settings, so the command refuses with this code.
  EXPECT_EQ(off.value, "notes_off");

  Settings s = default_settings();
  s.summaries = true;
  ASSERT_TRUE(shell->state()->settings.write(s));
  auto done = call("summarize_meeting", Json{{"meetingId", m->id}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["status"], "ready");
  EXPECT_EQ(done.value["summaryMd"], "## Summary\nNotes.");
  // Summarizing emits only summary-token events, none of the ai-token kind.
  for (const auto& e : events()) EXPECT_TRUE(e.starts_with("summary-token ")) << e;
}

}  // namespace
}  // namespace qv
