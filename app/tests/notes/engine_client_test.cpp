/*
 * Tests the engine client against an in-process fake engine, from the JSON-lines reader up through
 * streamed generation, request bodies, refusals, cut and runaway answers, model listings, name
 * matching, pulls, trickling ports and an absent engine. The fixture points an EngineAddress at
 * the fake. Each test first edits the fake's scenario, by queuing a GenerateScript or setting
 * listing and pull replies, and only then calls the client, because the fake answers from whatever
 * the scenario holds when the request arrives. Plain TESTs that need another server or address
 * build their own.
 */
#include "notes/engine_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/engine_address.h"
#include "core/http_client.h"
#include "notes/json_lines.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/fake_shell.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using fake::generate_answer;
using fake::generate_done_line;
using fake::generate_line;
using fake::GenerateScript;

// Every exchange goes to the fake engine, as the engine start would point the program at it.
struct EngineTest : ::testing::Test {
  fake::InProcessEngine engine;
  EngineAddress address;
  void SetUp() override { address.set_override(engine.url()); }

  std::expected<std::string, std::string> generate(GenerateScript script, std::vector<std::string>* pieces = nullptr,
                                                   unsigned timeout_secs = kGenerateTimeoutSecs) {
    // The script is queued before the call so that the fake has it when this request arrives; the
    // client then gets model "m", system "s" and prompt "p", and the time-out is passed through
    // the bounds.
    engine->edit([&](fake::Scenario& s) { s.generate.push_back(std::move(script)); });
    return generate_text(address, "m", "s", "p", [&](const std::string& piece) {
      if (pieces) pieces->push_back(piece);
    }, {.timeout_secs = timeout_secs});
  }
};

// Feeds the pieces to one reader in order and stops feeding once feed returns false. finish runs
// only if reading was never stopped, so a last line without a line feed still gets handled.
// Returns each handled value as its dump, so with stop_after 2 the pieces "1\n2\n3\n" and "4\n"
// yield just "1" and "2".
std::vector<std::string> handled_lines(const std::vector<std::string>& pieces, size_t stop_after = SIZE_MAX) {
  std::vector<std::string> seen;
  JsonLineReader reader([&](const nlohmann::json& v) {
    seen.push_back(v.dump());
    return seen.size() >= stop_after ? LineAction::Stop : LineAction::GoOn;
  });
  bool go_on = true;
  for (const auto& p : pieces)
    if (go_on) go_on = reader.feed(p);
  if (go_on) reader.finish();
  return seen;
}

TEST(JsonLines, AssemblesAndSkipsLines) {
  const std::string long_text(20000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain", {"{\"a\":1}\n{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"crlf", {"{\"a\":1}\r\n[2]\r\n"}, {"{\"a\":1}", "[2]"}},
      {"split across pieces", {"{\"a\"", ":", "1}\n{\"b\":", "2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"longer than any buffer", {"{\"t\":\"" + long_text.substr(0, 9000), long_text.substr(9000) + "\"}\n"},
       {"{\"t\":\"" + long_text + "\"}"}},
      {"last line without a line feed", {"{\"a\":1}\n", "{\"b\":2}"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"not UTF-8, not JSON, empty", {"{\"a\":\"\xff\"}\n\nnot json\n \n{\"b\":2} trailing\n7\n"}, {"7"}},
      {"white space around a value", {"  {\"a\":1}  \n"}, {"{\"a\":1}"}},
  };
  // In the "not UTF-8, not JSON, empty" case only "7" survives: the invalid byte, the blank and
  // white-space lines, the non-JSON text and the value with trailing text after it are all skipped
  // without ending the reading.
  for (const auto& c : cases) EXPECT_EQ(handled_lines(c.pieces), c.expected) << c.name;
}

TEST(JsonLines, StopReadsNothingMore) {
  // Stop ends both paths: the reader never sees the later piece "4\n", and read_json_lines never
  // reaches the unterminated "3".
  EXPECT_EQ(handled_lines({"1\n2\n3\n", "4\n"}, 2), (std::vector<std::string>{"1", "2"}));
  std::vector<std::string> seen;
  read_json_lines("1\n2\n3", [&](const nlohmann::json& v) {
    seen.push_back(v.dump());
    return v == 2 ? LineAction::Stop : LineAction::GoOn;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(JsonLines, ALineOverTheBoundStopsTheReadingUnhandled) {
  // The bound counts a line's bytes without its line ending. A quote, 14 a's and a quote make
  // exactly 16 and pass, while 15 a's make 17, one over.
  const size_t bound = 16;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> handled;
    bool too_long;
  } cases[] = {
      {"exactly the bound, its \\r\\n aside", {"\"" + std::string(14, 'a') + "\"\r\n1\n"},
       {"\"" + std::string(14, 'a') + "\"", "1"}, false},
      {"one byte over, in one piece", {"1\n\"" + std::string(15, 'a') + "\"\n2\n"}, {"1"}, true},
      {"over while it is gathered", {"1\n\"aaaaaaaa", "aaaaaaaa", "aaaaaaaa\"\n2\n"}, {"1"}, true},
      {"the last line, without its line feed", {"1\n\"" + std::string(20, 'a')}, {"1"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    JsonLineReader reader(
        [&](const nlohmann::json& v) {
          seen.push_back(v.dump());
          return LineAction::GoOn;
        },
        bound);
    bool go_on = true;
    for (const auto& p : c.pieces)
      if (go_on) go_on = reader.feed(p);
    if (go_on) reader.finish();
    EXPECT_EQ(seen, c.handled) << c.name;
    EXPECT_EQ(reader.line_too_long(), c.too_long) << c.name;
    // The callback always returns GoOn, so the reader stops only because a line ran too long, and
    // nothing after that line is handled.
    EXPECT_EQ(reader.stopped(), c.too_long) << c.name;
  }
}

// Shows the generation rules. Only a boolean done ends the stream, and lines after it are never
// read. Blank lines in the answer are kept as sent. An answer that is only white space fails with
// kEmptySummaryText, yet its pieces were already passed on. Empty or non-string responses and
// non-object lines are never passed on as pieces.
TEST_F(EngineTest, GenerationStreams) {
  struct Case {
    const char* name;
    GenerateScript script;
    std::expected<std::string, std::string> result;
    std::vector<std::string> pieces;
  };
  // Sends the writes byte for byte, unlike generate_answer. This is how the malformed and split
  // lines are made.
  auto writes = [](std::vector<std::string> w, int pause_ms = 0) {
    GenerateScript s;
    s.writes = std::move(w);
    s.pause_ms = pause_ms;
    return s;
  };
  const std::string long_piece(20000, 'y');
  const std::unexpected<std::string> empty(kEmptySummaryText);
  Case cases[] = {
      {"the done line's piece counts; later lines are not read",
       writes({generate_line("Hello "), "{\"response\":\"world\",\"done\":true}\n", generate_line("ignored")}),
       "Hello world", {"Hello ", "world"}},
      {"done as a text does not end it", writes({"{\"response\":\"a\",\"done\":\"true\"}\n", generate_line("b")}), "ab",
       {"a", "b"}},
      {"no done line", writes({generate_line("x")}), "x", {"x"}},
      {"white space only", generate_answer({" ", "\n", "\t"}), empty, {" ", "\n", "\t"}},
      {"surrounding blank lines kept", generate_answer({"\n\nNotes\n", "\n"}), "\n\nNotes\n\n", {"\n\nNotes\n", "\n"}},
      {"crlf", writes({"{\"response\":\"a\",\"done\":false}\r\n", "{\"response\":\"b\",\"done\":true}\r\n"}), "ab",
       {"a", "b"}},
      {"a line split across writes", writes({"{\"response\":\"Hel", "lo\",\"done\":false}\n", generate_done_line()}, 30),
       "Hello", {"Hello"}},
      {"a line longer than 8192 bytes", generate_answer({long_piece}), long_piece, {long_piece}},
      {"not UTF-8, not JSON, an array, an empty response",
       writes({"{\"response\":\"\xff\"}\n", "not json\n", "[\"response\"]\n", "{\"response\":\"\"}\n",
               "{\"response\":7}\n", generate_line("ok"), generate_done_line()}),
       "ok", {"ok"}},
      {"an empty answer", writes({}), empty, {}},
  };
  // The cases are not const because each script is moved into generate.
  for (auto& c : cases) {
    std::vector<std::string> pieces;
    EXPECT_EQ(generate(std::move(c.script), &pieces), c.result) << c.name;
    EXPECT_EQ(pieces, c.pieces) << c.name;
  }
}

TEST_F(EngineTest, GenerationRequestBody) {
  ASSERT_TRUE(generate_text(address, "qwen", "sys \"x\"", "line\nbad \xff byte"));
  auto sent = engine->requests_to("/api/generate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The keys come out in sorted order, with fixed options (num_ctx 8192, temperature 0.2) and
  // stream true. The invalid byte in the prompt is sent as U+FFFD, written here as its three UTF-8
  // bytes.
  EXPECT_EQ(sent[0].body,
            R"({"model":"qwen","options":{"num_ctx":8192,"temperature":0.2},"prompt":"line\nbad )"
            "\xEF\xBF\xBD"
            R"( byte","stream":true,"system":"sys \"x\""})");
  EXPECT_FALSE(sent[0].header("User-Agent"));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

// A body that is not empty is quoted as sent, so a single space gives two spaces after the colon.
// An empty body, or one that is not UTF-8, falls back to the status and its reason phrase, and 599
// has no known reason.
TEST_F(EngineTest, RefusedGeneration) {
  auto refusal = [](int status, std::string body) {
    GenerateScript s;
    s.status = status;
    s.writes = {std::move(body)};
    return s;
  };
  const std::string not_found = R"({"error":"model \"x\" not found, try pulling it first"})";
  struct Case {
    GenerateScript script;
    std::string error;
  } cases[] = {
      {refusal(404, not_found), "The local model refused the request: " + not_found},
      {refusal(400, " "), "The local model refused the request:  "},
      {refusal(500, ""), "The local model refused the request (500 Internal Server Error)."},
      {refusal(599, ""), "The local model refused the request (599 <unknown status code>)."},
      {refusal(503, "\xff\xfe"), "The local model refused the request (503 Service Unavailable)."},
  };
  for (auto& c : cases) EXPECT_EQ(generate(std::move(c.script)), std::unexpected(c.error)) << c.error;
}

// The answer breaks off after its first piece has arrived (a reset, or a read that waits longer
// than the time-out): a cut answer must not pass for a whole one.
TEST_F(EngineTest, ACutStreamIsTheClientsFailure) {
  // Shared with the engine's thread, which may still hold it after the client has returned.
  struct Exchange {
    std::mutex mutex;
    std::condition_variable changed;
    // seen counts the pieces the client has passed on. client_done is set only after generate_text
    // has returned.
    int seen = 0;
    bool client_done = false;
  };
  // With reset the engine drops the connection after the first piece. Without it the engine stays
  // silent past the 1 s time-out and then sends "late".
  for (const bool reset : {true, false}) {
    auto ex = std::make_shared<Exchange>();
    GenerateScript s;
    s.writes = {generate_line("cut ")};
    if (!reset) s.writes.push_back(generate_line("late"));
    s.reset = reset;
    // Runs before each write with its index. Before the second write it waits until the client has
    // passed on the first piece, so the cut always comes after a piece has arrived.
    s.before_write = [ex, reset](size_t i) {
      if (i != 1) return;
      std::unique_lock<std::mutex> lock(ex->mutex);
      ex->changed.wait_for(lock, 10s, [&] { return ex->seen > 0; });
      // Silent past the client's time-out: the late piece goes only once the client has given up.
      if (!reset) ex->changed.wait_for(lock, 10s, [&] { return ex->client_done; });
    };
    engine->edit([&](fake::Scenario& sc) { sc.generate.push_back(s); });
    auto r = generate_text(address, "m", "", "p", [&](const std::string&) {
      std::lock_guard<std::mutex> g(ex->mutex);
      ++ex->seen;
      ex->changed.notify_all();
    }, {.timeout_secs = 1});
    {
      // This releases the engine's thread, which is still waiting to send its late piece; the
      // thread holds ex through its own shared_ptr copy.
      std::lock_guard<std::mutex> g(ex->mutex);
      ex->client_done = true;
      ex->changed.notify_all();
    }
    // *r is evaluated only when the assertion fails, which is exactly when r holds a value.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(ex->seen, 1) << reset;
    // The engine did answer, so a cut must be reported as something other than an engine that is
    // down.
    EXPECT_NE(r.error(), kEngineDownText);
    EXPECT_FALSE(r.error().empty());
  }
}

// A runaway engine: one line of 100 MB, or notes that never end. Each exchange stops reading at
// its bound and says so; the connection is dropped, so the engine stops sending.
TEST_F(EngineTest, RunawayAnswersEndAtTheirBounds) {
  // One good piece arrives first, then a 100 MB line. The line must fail with
  // kEngineLineTooLongText, not be read to its end.
  GenerateScript huge;
  huge.writes = {generate_line("fine ")};
  huge.huge_line_bytes = 100'000'000;
  GenerateScript endless;
  // A flood of 1000-byte pieces for 60 s. It must end at the notes bound with kNotesTooLongText,
  // after at most kMaxNotesBytes have reached the callback.
  endless.flood_ms = 60'000;
  endless.flood_piece = std::string(1000, 'w');
  GenerateScript refused_at_length;
  refused_at_length.status = 500;
  // A refusal body one byte over the line bound is not quoted, and the error falls back to the
  // status text.
  refused_at_length.writes = {std::string(kMaxEngineLineBytes + 1, 'e')};
  struct Case {
    const char* name;
    GenerateScript script;
    std::string error;
  } cases[] = {
      {"a 100 MB line", huge, kEngineLineTooLongText},
      {"notes without end", endless, kNotesTooLongText},
      {"a refusal longer than a line", refused_at_length, "The local model refused the request (500 Internal Server Error)."},
  };
  for (auto& c : cases) {
    size_t piece_bytes = 0;
    engine->edit([&](fake::Scenario& sc) { sc.generate.push_back(c.script); });
    const auto start = std::chrono::steady_clock::now();
    auto r = generate_text(address, "m", "", "p", [&](const std::string& piece) { piece_bytes += piece.size(); });
    EXPECT_EQ(r, std::unexpected(c.error)) << c.name;
    EXPECT_LE(piece_bytes, kMaxNotesBytes) << c.name;
    // Ending well inside 30 s shows that the client dropped the connection instead of waiting out
    // the 60 s flood.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name << ": it did not wait for the engine to end";
  }

  // The status string alone fills the line bound, so with its JSON around it the line is over. The
  // pull fails before any progress call.
  engine->edit([](fake::Scenario& sc) { sc.pull_writes = {"{\"status\":\"" + std::string(kMaxEngineLineBytes, 'p') + "\"}\n"}; });
  int calls = 0;
  EXPECT_EQ(pull_engine_model(address, "m", [&](uint32_t, bool) { ++calls; }),
            std::unexpected(std::string(kEngineLineTooLongText)));
  EXPECT_EQ(calls, 0);

  // The listing's body is padded past the same bound, so even a body read in one piece is held to
  // it.
  engine->edit([](fake::Scenario& sc) { sc.tags_body = R"({"models":[],"pad":")" + std::string(kMaxEngineLineBytes, ' ') + "\"}"; });
  EXPECT_EQ(list_engine_models(address), std::unexpected(std::string(kEngineLineTooLongText)));
}

// An engine that streams empty pieces without end: neither the silence time-out nor the bound on
// the notes' text ever meets it, the bounds on the whole answer do.
TEST_F(EngineTest, AnEndlessStreamOfEmptyPiecesEndsAtItsBounds) {
  // The trickle sends an empty piece every 10 ms for 600 s. The torrent, copied from it, sends the
  // same pieces with no gap.
  GenerateScript trickle;  // as the probe saw it: {"response":"","done":false} every 10 ms
  trickle.flood_ms = 600'000;
  trickle.flood_piece = "";
  trickle.flood_every_ms = 10;
  GenerateScript torrent = trickle;
  torrent.flood_every_ms = 0;
  struct Case {
    const char* name;
    GenerateScript script;
    // Each case shrinks one bound to test it quickly: 300 ms for the whole answer, or 1 << 20 =
    // 1,048,576 received bytes.
    GenerateBounds bounds;
  } cases[] = {
      {"for longer than the whole answer may take", trickle, {.max_duration = 300ms}},
      {"more bytes than any answer holds", torrent, {.max_received_bytes = 1 << 20}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->edit([&](fake::Scenario& sc) { sc.generate.push_back(c.script); });
    int pieces = 0;
    const auto start = std::chrono::steady_clock::now();
    auto r = generate_text(address, "m", "", "p", [&](const std::string&) { ++pieces; }, c.bounds);
    EXPECT_EQ(r, std::unexpected(std::string(kEngineRunawayText)));
    // Empty pieces never reach the callback, so the failure comes from the answer-wide bounds
    // alone.
    EXPECT_EQ(pieces, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "it did not wait for the engine to end";
  }
}

TEST_F(EngineTest, SlowHeadIsAnEngineThatDoesNotAnswer) {
  GenerateScript s = generate_answer({"late"});
  // The head arrives 2.5 s late against a 1 s time-out. A missing head counts as no engine, unlike
  // a stream cut after its head.
  s.head_delay_ms = 2500;
  EXPECT_EQ(generate(std::move(s), nullptr, 1), std::unexpected(std::string(kEngineDownText)));
}

// Entries need a string name: the bare 7 and the entries without a name or with a numeric one are
// dropped, while an empty name is kept. A size that is not a non-negative integer fitting 64 bits
// becomes 0, as 1.5, -1, 2^64 and null show, but 2^64 - 1 is kept. A refusal or a models value
// that is not an array gives an empty list, not an error; only an unparsable body is an error,
// worded exactly as parse_strict words it.
TEST_F(EngineTest, Listings) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<EngineModel> expected;
  } cases[] = {
      {"entries", 200,
       R"({"models":[{"name":"a","size":5},{"name":"name only"},{"name":"b","size":1.5},{"name":"c","size":-1},)"
       R"({"name":"","size":3},7,{"size":4},{"name":9,"size":4},{"name":"d","size":18446744073709551616},)"
       R"({"name":"e","size":null},{"name":"f","size":18446744073709551615}]})",
       {{"a", 5}, {"b", 0}, {"c", 0}, {"", 3}, {"d", 0}, {"e", 0}, {"f", 18446744073709551615ull}}},
      {"refused without models", 404, R"({"error":"not found"})", {}},
      {"models not an array", 200, R"({"models":{}})", {}},
      {"not an object", 200, "[]", {}},
  };
  for (const auto& c : cases) {
    engine->edit([&](fake::Scenario& s) {
      s.tags_status = c.status;
      s.tags_body = c.body;
    });
    EXPECT_EQ(list_engine_models(address), c.expected) << c.name;
  }
  engine->edit([](fake::Scenario& s) { s.tags_body = "not json"; });
  auto bad = list_engine_models(address);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), parse_strict("not json").error());
  EXPECT_NE(bad.error().find(" at line 1 column "), std::string::npos) << bad.error();
}

TEST_F(EngineTest, ListingTheInstalledModels) {
  // With tags_body cleared the fake lists the models pulled so far: none at first, then the one
  // pulled below.
  engine->edit([](fake::Scenario& s) { s.tags_body.reset(); });
  EXPECT_EQ(list_engine_models(address), std::vector<EngineModel>{});
  EXPECT_TRUE(engine_answers(address));
  EXPECT_FALSE(notes_model_installed(address, "qwen2.5:3b-instruct"));
  ASSERT_TRUE(pull_engine_model(address, "qwen2.5:3b-instruct", [](uint32_t, bool) {}));
  auto models = list_engine_models(address);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(models->front().name, "qwen2.5:3b-instruct");
  EXPECT_GT(models->front().size, 0u);
  EXPECT_TRUE(notes_model_installed(address, "qwen2.5:3b-instruct"));
  // A bare name matches an installed tag that carries it, by the rules in ModelNames.
  EXPECT_TRUE(notes_model_installed(address, "qwen2.5"));
  // No request of the whole exchange carried a User-Agent.
  for (const auto& r : engine->requests()) EXPECT_FALSE(r.header("User-Agent")) << r.path;
}

TEST_F(EngineTest, EngineAnswersOnlyWith2xx) {
  engine->edit([](fake::Scenario& s) {
    s.tags_status = 500;
    s.tags_body = "{}";
  });
  // Any 2xx status counts as an answer, even 204 with no body, while 500 does not, even with a
  // body.
  EXPECT_FALSE(engine_answers(address));
  engine->edit([](fake::Scenario& s) { s.tags_status = 204; });
  EXPECT_TRUE(engine_answers(address));
}

// The cases hold to this rule: the installed name starts with the wanted one, case-sensitively,
// and either ends there or goes on with ':' or '-'. That is why "qwen2.50" and "qwen2" fail.
TEST(ModelNames, Match) {
  struct Case {
    const char* installed;
    const char* wanted;
    bool match;
  } cases[] = {
      {"qwen2.5:latest", "qwen2.5", true},
      {"qwen2.5-coder:7b", "qwen2.5", true},
      {"qwen2.5", "qwen2.5", true},
      {"Qwen2.5:latest", "qwen2.5", false},
      {"qwen2.5:7b", "qwen2.5:7b-instruct", false},
      {"qwen2.5:7b-instruct-q4_K_M", "qwen2.5:7b-instruct", true},
      {"qwen2.50", "qwen2.5", false},
      {"qwen2", "qwen2.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_name_matches(c.installed, c.wanted), c.match) << c.installed << " / " << c.wanted;
}

// One progress call: the percent passed and whether the pull reported success.
struct Progress {
  uint32_t percent;
  bool success;
  bool operator==(const Progress&) const = default;
};

TEST_F(EngineTest, PullProgress) {
  // The expected runs show the percent is not capped at 100 (over_total gives 200). A run that
  // never reports success ends without any true call, yet the pull still succeeds.
  const std::vector<Progress> ok = {{0, false}, {0, false}, {50, false}, {100, false}, {0, false}, {0, false}, {0, true}};
  struct Case {
    std::string mode;
    std::vector<Progress> expected;
  } cases[] = {
      {"ok", ok},
      {"crlf", ok},
      {"error_only", {{0, false}}},
      {"no_success", std::vector<Progress>(ok.begin(), ok.end() - 1)},
      {"over_total", {{0, false}, {0, false}, {50, false}, {200, false}, {0, false}, {0, false}, {0, true}}},
      {"non_object",
       {{0, false}, {0, false}, {50, false}, {100, false}, {0, false}, {0, false}, {0, false}, {0, false}, {0, true}}},
  };
  for (const auto& c : cases) {
    engine->edit([&](fake::Scenario& s) { s.pull = c.mode; });
    std::vector<Progress> seen;
    EXPECT_TRUE(pull_engine_model(address, "m", [&](uint32_t p, bool done) { seen.push_back({p, done}); })) << c.mode;
    EXPECT_EQ(seen, c.expected) << c.mode;
  }
  auto sent = engine->requests_to("/api/pull");
  ASSERT_FALSE(sent.empty());
  // The pull request names the model and asks for a stream.
  EXPECT_EQ(sent[0].body, R"({"name":"m","stream":true})");
  EXPECT_FALSE(sent[0].header("User-Agent"));
}

TEST_F(EngineTest, PullPercentRules) {
  engine->edit([](fake::Scenario& s) {
    // Traced through the expected list: total 0 gives 0; 1 of 3 gives 33, floored; a fractional or
    // negative total gives 0. The capitalised "Success" counts only as progress (50). The
    // lowercase success with 2 of 4 gives {50, true}, and the eighth line adds no call.
    s.pull_writes = {"{\"total\":0,\"completed\":5}\n", "{\"total\":3,\"completed\":1}\n",
                     "{\"total\":1.5,\"completed\":1}\n", "{\"total\":-4,\"completed\":1}\n",
                     "{\"total\":1,\"completed\":18446744073709551615}\n", "{\"total\":2,\"completed\":1,\"status\":\"Success\"}\n",
                     "{\"status\":\"success\",\"total\":4,\"completed\":2}\n", "{\"status\":\"success\"}\n"};
  });
  std::vector<Progress> seen;
  ASSERT_TRUE(pull_engine_model(address, "m", [&](uint32_t p, bool done) { seen.push_back({p, done}); }));
  // u64 max saturates at u64 max / 1, then is taken as 32 bits.
  EXPECT_EQ(seen, (std::vector<Progress>{{0, false}, {33, false}, {0, false}, {0, false}, {UINT32_MAX, false},
                                         {50, false}, {50, true}}));
}

TEST_F(EngineTest, RefusedPull) {
  // The error names the requested model, and progress is never called for a refused pull.
  for (const char* mode : {"refuse404", "refuse500"}) {
    engine->edit([&](fake::Scenario& s) { s.pull = mode; });
    int calls = 0;
    EXPECT_EQ(pull_engine_model(address, "qwen9:1b", [&](uint32_t, bool) { ++calls; }),
              std::unexpected(std::string("Couldn't download qwen9:1b.")))
        << mode;
    EXPECT_EQ(calls, 0);
  }
}

// Whatever holds the engine's port may trickle its answer: the probe gives up at its deadline
// and finds no engine there.
TEST(EngineTrickle, TheProbeEndsAtItsDeadline) {
  test::LoopbackServer port;
  // The route answers with trickled tags, and the probe, given a 300 ms deadline, must report no
  // engine rather than wait.
  port.route("GET", "/api/tags", [](const test::HttpRequest&) { return fake::trickled_tags(); });
  EngineAddress address;
  address.set_override(port.base());
  EXPECT_FALSE(engine_answers(address, 300ms));
}

// The listing too: a head that does not come whole in time is no answer from an engine, a body
// that does not is the client's deadline text.
TEST(EngineTrickle, TheListingEndsAtItsDeadline) {
  for (bool head_too : {true, false}) {
    SCOPED_TRACE(head_too ? "the head trickles" : "the body trickles");
    test::LoopbackServer port;
    port.route("GET", "/api/tags", [=](const test::HttpRequest&) { return fake::trickled_tags(head_too); });
    EngineAddress address;
    address.set_override(port.base());
    // A head that trickles counts as no engine. A body that trickles gets the client's deadline
    // text for that URL and 300 ms.
    const std::string error = head_too ? kEngineDownText : deadline_passed_text(port.url("/api/tags"), 300ms);
    EXPECT_EQ(list_engine_models(address, kListModelsTimeoutSecs, 300ms), std::unexpected(error));
  }
}

TEST(EngineDown, EveryExchangeSaysSo) {
  fake::InProcessEngine engine;
  EngineAddress address;
  const std::string down = kEngineDownText;
  // Nothing listens on port 1; an empty address and one without a scheme are never sent anywhere.
  for (const std::string& base : {std::string("http://127.0.0.1:1"), engine_url_from(std::string("")),
                                  engine.url().substr(std::string("http://").size())}) {
    address.set_override(base);
    EXPECT_FALSE(engine_answers(address)) << base;
    EXPECT_EQ(list_engine_models(address), std::unexpected(down)) << base;
    EXPECT_FALSE(notes_model_installed(address, "m")) << base;
    EXPECT_EQ(generate_text(address, "m", "", "p"), std::unexpected(down)) << base;
    EXPECT_EQ(pull_engine_model(address, "m", [](uint32_t, bool) {}), std::unexpected(down)) << base;
  }
  EXPECT_TRUE(engine->requests().empty());
}

TEST(NotesProgress, IsABootstrapEvent) {
  test::TempDir tmp;
  auto shell = std::make_shared<test::FakeShell>(tmp.path());
  emit_notes_progress(shell, "qwen2.5:3b-instruct", 42);
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].first, "bootstrap");
  // Notes progress goes out as a "bootstrap" event with phase "notes", the percent and the model
  // name as detail.
  EXPECT_EQ(dump_json(shell->events()[0].second), R"({"phase":"notes","percent":42,"detail":"qwen2.5:3b-instruct"})");
}

}  // namespace
}  // namespace qv
