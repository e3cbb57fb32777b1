/*
 * Exercises the command table through a fake shell. The Dispatch fixture sets up a full app over a
 * temporary data folder holding one stored meeting. Its tests call handlers by name and check each
 * answer's ok flag and JSON value. Other tests drive read_argument, respond_meeting, boot_plan
 * under a manual clock, and ai_status against loopback servers that answer normally, trickle,
 * stream without end or stay silent. meeting_count reads the library directly, so a test can
 * confirm that a rejected call left the stored meetings as they were.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app_state.h"
#include "core/engine_address.h"
#include "core/meeting_json.h"
#include "tests/support/command_call.h"
#include "tests/support/fake_shell.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Answer = test::CommandAnswer;

// Members initialise in declaration order: `data` is built from `tmp` and `shell` from `data`, so
// moving `shell` above `data` would hand the shell an unset path.
struct Dispatch : ::testing::Test {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  // Borrowed from the shell once setup_app succeeds; a failed ASSERT in SetUp stops the test
  // before any body uses it.
  AppState* state = nullptr;
  Meeting meeting;

  void SetUp() override {
    ASSERT_TRUE(setup_app(shell));
    state = shell->state();
    // The single meeting every Dispatch test starts with; only its path is stored, and no file is
    // written there.
    auto m = state->library.insert((data / "recordings" / "a.wav").string(), 1000, "auto");
    ASSERT_TRUE(m);
    meeting = *m;
  }

  // Runs the handler; nullopt when it did not take the name.
  std::optional<Answer> call(const std::string& name, InvokeArgs args, AppHandle app) {
    // nullopt means no table entry has this exact name; the second overload routes through the
    // fixture's shell with an empty object as default arguments.
    return test::call_command(name, std::move(args), std::move(app));
  }
  std::optional<Answer> call(const std::string& name, InvokeArgs args = Json::object()) {
    return call(name, std::move(args), shell);
  }
  // Counts every stored meeting by listing with no query.
  size_t meeting_count() { return state->library.list(std::nullopt)->size(); }
};

// Lookup is by the exact name: a changed case, a leading or trailing space, a missing or extra
// letter, and the empty name each find no handler.
TEST_F(Dispatch, NamesMatchExactly) {
  auto got = call("get_meeting", Json{{"meetingId", meeting.id}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->value, meeting_to_json(meeting));
  for (const char* name : {"Get_meeting", "get_meeting ", " get_meeting", "get_meetin", "get_meetings", "",
                           "Start_processing", "Recorder_start"})
    EXPECT_FALSE(call(name, Json{{"meetingId", meeting.id}})) << name;
  // With the speaker tools in place, ensure_speakers answers without going online.
  for (const fs::path& file : {data / "bin" / "diarize" / "sherpa-onnx-offline-speaker-diarization",
                               data / "models" / "diarization" / "segmentation.onnx",
                               data / "models" / "diarization" / "embedding.onnx"}) {
    fs::create_directories(file.parent_path());
    test::write_file(file, "");
  }
  // Every table entry must claim its name even when given an empty object; only that a handler
  // took the call is checked, not whether it succeeded.
  for (const auto& entry : command_table()) EXPECT_TRUE(call(entry.name, Json::object())) << entry.name;
}

// Each case gives a command, its arguments and whether it should succeed; every refusal's value
// must be a message string.
TEST_F(Dispatch, ArgumentRules) {
  struct Case {
    const char* name;
    InvokeArgs args;
    bool ok;
  };
  // An array in place of the argument object: list_meetings reads it as carrying no arguments,
  // while delete_meeting, which needs a key, refuses it.
  const Json not_object = Json::array({1, 2});
  // A RawPayload is refused by commands that read arguments, even list_meetings whose only
  // argument is optional; boot_plan, which reads none, answers it and a bare string alike.
  const Case cases[] = {
      {"delete_meeting", Json::object(), false},
      {"delete_meeting", Json{{"meetingId", nullptr}}, false},
      {"delete_meeting", Json{{"meetingId", 7}}, false},
      {"delete_meeting", not_object, false},
      {"delete_meeting", RawPayload{{'{', '}'}}, false},
      {"export_meeting", Json{{"meetingId", "x"}}, false},
      {"export_meeting", Json{{"meetingId", 1}, {"format", "md"}}, false},
      {"list_meetings", Json::object(), true},
      {"list_meetings", Json{{"query", nullptr}}, true},
      {"list_meetings", not_object, true},
      {"list_meetings", Json{{"query", ""}, {"unknown", 5}}, true},
      {"list_meetings", Json{{"query", 5}}, false},
      {"list_meetings", RawPayload{}, false},
      {"get_meeting", RawPayload{}, false},
      {"boot_plan", RawPayload{}, true},
      {"boot_plan", Json("not an object"), true},
      {"set_settings", Json::object(), false},
      {"set_settings", Json{{"settings", "x"}}, false},
      {"recorder_start", Json{{"sources", "mic"}}, false},
      {"recorder_start", Json{{"sources", {"mic", 1}}}, false},
      {"recorder_start", Json::object(), false},
      {"import_audio", Json{{"path", nullptr}}, false},
  };
  for (const auto& c : cases) {
    auto got = call(c.name, c.args);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->ok, c.ok) << c.name << " " << got->value.dump();
    if (!c.ok) {
      EXPECT_TRUE(got->value.is_string());
    }
  }
  EXPECT_EQ(meeting_count(), 1u) << "a rejected call changed nothing";
  // A null query counts as no query, so the fixture's single meeting is listed.
  auto listed = call("list_meetings", Json{{"query", nullptr}});
  ASSERT_EQ(listed->value.size(), 1u);
  EXPECT_EQ(listed->value[0]["id"], meeting.id);
}

// read_argument looks up key "k" as the given kind. A non-object value such as Json(3) reads as
// absent, which the optional kinds accept. Every refusal names both the key and the command.
TEST(ReadArgument, KindsAndTheirRules) {
  struct Case {
    ArgKind kind;
    Json args;
    bool ok;
  };
  const Case cases[] = {
      {ArgKind::OptionalBool, Json::object(), true},
      {ArgKind::OptionalBool, Json{{"k", nullptr}}, true},
      {ArgKind::OptionalBool, Json{{"k", true}}, true},
      {ArgKind::OptionalBool, Json{{"k", "yes"}}, false},
      {ArgKind::OptionalBool, Json(3), true},
      {ArgKind::Bool, Json{{"k", false}}, true},
      {ArgKind::Bool, Json{{"k", nullptr}}, false},
      {ArgKind::Bool, Json{{"k", 1}}, false},
      {ArgKind::TextList, Json{{"k", {"mic", "system"}}}, true},
      {ArgKind::TextList, Json{{"k", {"mic", 1}}}, false},
      {ArgKind::TextList, Json{{"k", "mic"}}, false},
      {ArgKind::OptionalText, Json(3), true},
      {ArgKind::OptionalText, Json{{"k", false}}, false},
  };
  for (const auto& c : cases) {
    auto v = read_argument(c.args, {"k", c.kind}, "cmd");
    EXPECT_EQ(v.has_value(), c.ok) << c.args.dump() << " kind " << static_cast<int>(c.kind);
    if (!v) {
      EXPECT_NE(v.error().find("k"), std::string::npos);
      EXPECT_NE(v.error().find("cmd"), std::string::npos);
    }
  }
  // An OptionalBool given null reads as false, not as a refusal.
  EXPECT_EQ(std::get<bool>(*read_argument(Json{{"k", nullptr}}, {"k", ArgKind::OptionalBool}, "c")), false);
  auto absent = read_argument(Json::object(), {"k", ArgKind::OptionalText}, "c");
  EXPECT_FALSE(std::get<std::optional<std::string>>(*absent).has_value());

  // A complete default settings object passes SettingsObject; nulling one field ("diarize") is
  // enough to refuse the whole object.
  Json settings = settings_to_json(default_settings());
  EXPECT_TRUE(read_argument(Json{{"k", settings}}, {"k", ArgKind::SettingsObject}, "c"));
  settings["diarize"] = nullptr;
  EXPECT_FALSE(read_argument(Json{{"k", settings}}, {"k", ArgKind::SettingsObject}, "c"));
}

TEST_F(Dispatch, RecorderAndImportBodiesAnswerThroughTheTable) {
  // Refused by the bodies before any recorder is looked for or any file is read.
  auto bad_source = call("recorder_start", Json{{"sources", {"Mic"}}});
  EXPECT_FALSE(bad_source->ok);
  EXPECT_EQ(bad_source->value, "Choose the microphone, system audio, or both.");
  auto missing = call("import_audio", Json{{"path", (tmp / "missing.wav").string()}});
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value, "That audio file is no longer on this PC.");

  // The bytes of a small audio file, 44 long. The import accepts them and reports 0 ms, and the
  // library grows from one meeting to two.
  test::write_file(tmp / "a.wav", std::string("RIFF$\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80>\0\0\0}\0\0\x02\0\x10\0data\0\0\0\0", 44));
  auto imported = call("import_audio", Json{{"path", (tmp / "a.wav").string()}});
  ASSERT_TRUE(imported->ok) << imported->value.dump();
  EXPECT_EQ(imported->value["status"], "recorded");
  EXPECT_EQ(imported->value["durationMs"], 0);
  EXPECT_EQ(meeting_count(), 2u);
}

// A shell on which setup never ran has no state, so boot_plan is refused with a message naming the
// command. ai_status is answered even with a null app handle.
TEST_F(Dispatch, MissingStateRejectsButAiStatusStillAnswers) {
  auto bare = std::make_shared<test::FakeShell>(tmp / "other");
  auto plan = call("boot_plan", Json::object(), bare);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->ok);
  EXPECT_NE(plan->value.get<std::string>().find("boot_plan"), std::string::npos);
  auto status = call("ai_status", Json::object(), nullptr);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok);
  // Without a state no engine start has moved the address: the answer is the one for the
  // environment's or the default address, whatever serves there on this machine.
  EXPECT_EQ(status->value, ai_status(EngineAddress{}));
  // The status holds exactly two keys, running and version, as the AiStatus cases below show.
  EXPECT_EQ(status->value.size(), 2u);
}

// An unknown id and a library marked broken give distinct messages; after mark_broken, the next
// read fails with the lock text.
TEST_F(Dispatch, GetMeetingErrors) {
  auto gone = call("get_meeting", Json{{"meetingId", "no-such-id"}});
  EXPECT_FALSE(gone->ok);
  EXPECT_EQ(gone->value, "That meeting is no longer on this PC.");
  state->library.mark_broken();
  auto broken = call("get_meeting", Json{{"meetingId", meeting.id}});
  EXPECT_EQ(broken->value, "Library lock failed.");
}

TEST(RespondMeeting, TextThatIsNotUtf8IsAnsweredWithItsOddBytesReplaced) {
  // The callback records ok and the value and counts its calls, so the test can see that
  // respond_meeting answers exactly once.
  Answer a;
  Responder r([&](bool ok, Json v) {
    ++a.count;
    a.ok = ok;
    a.value = std::move(v);
  });
  Meeting m;
  m.id = "x";
  // Invalid UTF-8 bytes in the path and the transcript; each becomes U+FFFD in the answer while
  // the rest of the text is kept.
  m.wav_path = "/home/Jos\xe9/r.wav";
  m.transcript = "bad \xff byte";
  respond_meeting(r, m);
  EXPECT_EQ(a.count, 1);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["wavPath"], "/home/Jos\uFFFD/r.wav");
  EXPECT_EQ(a.value["transcript"], "bad \uFFFD byte");
  // A plain error text passes through error_to_json_value as the same JSON string.
  EXPECT_EQ(error_to_json_value("notes_off"), Json("notes_off"));
}

// needsChoice stays true until settings have been written once; from then on summaries mirrors the
// saved flag. recording is null while nothing records.
TEST_F(Dispatch, BootPlanFollowsTheSavedChoice) {
  EXPECT_EQ(call("boot_plan")->value, Json::parse(R"({"needsChoice":true,"summaries":false,"recording":null})"));
  Settings s = default_settings();
  s.summaries = false;
  ASSERT_TRUE(state->settings.write(s));
  EXPECT_EQ(call("boot_plan")->value, Json::parse(R"({"needsChoice":false,"summaries":false,"recording":null})"));
  s.summaries = true;
  ASSERT_TRUE(state->settings.write(s));
  EXPECT_EQ(call("boot_plan")->value, Json::parse(R"({"needsChoice":false,"summaries":true,"recording":null})"));
}

// A page that starts while a recording runs learns it with its plan: where it goes, when it
// began, its sources, the one it lost, the warning told at its start and the error that ended its
// writing.
TEST_F(Dispatch, BootPlanAnswersTheRunningRecording) {
  // The clock is set to a fixed wall time and nothing advances it between the forwarded events, so
  // startedMs and captureEndedMs both equal that time.
  ManualClock clock(ManualClock::Sleeps::advance, Clock::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  state->current_recording->set_clock(&clock);
  state->current_recording->forward(rec::Warning{"No microphone."});
  state->current_recording->forward(rec::Started{"/rec/a.wav", {rec::Source::mic, rec::Source::system}});
  state->current_recording->forward(rec::SourceLost{rec::Source::system, "The system audio stopped."});
  // An Error after Started ends the writing. The plan then carries the error text and
  // captureEndedMs, while stopping stays false.
  state->current_recording->forward(rec::Error{"Couldn't write the recording: disk full"});
  EXPECT_EQ(call("boot_plan")->value, Json::parse(R"({"needsChoice":true,"summaries":false,"recording":{
    "path":"/rec/a.wav","startedMs":1700000000123,"sources":["mic","system"],
    "lost":[{"source":"system","message":"The system audio stopped."}],"warnings":["No microphone."],
    "error":"Couldn't write the recording: disk full","captureEndedMs":1700000000123,"stopping":false}})"));
}

// An engine on 127.0.0.1 that answers each request with `reply`, or never when it is empty.
std::unique_ptr<test::LoopbackServer> engine_answering(const std::string& reply) {
  // The handler runs for each connection. With an empty reply it holds the connection for up to 30
  // s, or until the server stops, which is what the silent-engine test waits on.
  return std::make_unique<test::LoopbackServer>(
      [reply](int fd, const std::string&, const test::StopFlag& stop) {
        if (reply.empty()) test::LoopbackServer::pause(stop, std::chrono::seconds(30));
        else test::LoopbackServer::send_text(fd, reply);
      });
}

// Builds a full HTTP/1.1 reply whose Content-Length matches the body (body "ok" gives
// "Content-Length: 2") and asks that the connection close after it.
std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// running follows the HTTP status (200 gives true, 503 gives false). A version is taken only from
// a JSON body whose version is a string; anything else leaves it empty.
TEST(AiStatus, AnswersFromTheEngine) {
  struct Case {
    std::string reply;
    const char* expected;
  } cases[] = {
      {http_reply("200 OK", "not json"), R"({"running":true,"version":""})"},
      {http_reply("200 OK", R"({"version":5})"), R"({"running":true,"version":""})"},
      {http_reply("200 OK", R"({"version":"0.9.1"})"), R"({"running":true,"version":"0.9.1"})"},
      {http_reply("503 Service Unavailable", R"({"version":"0.9.1"})"), R"({"running":false,"version":""})"},
      // The status came, then the body broke off: answered all the same, without a version.
      {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\n{\"version\":\"0.9", R"({"running":true,"version":""})"},
  };
  // Each case gets its own server, and the address override points ai_status at that server alone.
  for (const auto& c : cases) {
    auto engine = engine_answering(c.reply);
    EngineAddress address;
    address.set_override(engine->url());
    EXPECT_EQ(ai_status(address), Json::parse(c.expected)) << c.reply;
  }
}

// A program on the engine's port that streams without end or trickles its answer is answered
// within the time-out, with no more of it held than a version needs. The 1-s deadline is looked at
// on libcurl's progress calls, about once a second; the bound leaves room for a loaded machine and
// still lies far before the end of any of these answers (each trickle takes over a minute, the
// stream 256 MB).
TEST(AiStatus, AnEndlessOrTricklingAnswerEndsWithinTheTimeout) {
  enum class Way { trickled_head, trickled_body, endless };
  struct Case {
    Way way;
    const char* expected;
  } cases[] = {
      {Way::trickled_head, R"({"running":false,"version":""})"},
      {Way::trickled_body, R"({"running":true,"version":""})"},
      {Way::endless, R"({"running":true,"version":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.way));
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    test::LoopbackServer engine;
    engine.route("GET", "/api/version", [&c, sent](const test::HttpRequest&) {
      // 3000 spaces after the JSON make a body whose trickle at 20 ms per byte lasts about 3000 ×
      // 20 ms = 60 s, far past the time-out.
      test::HttpReply r = test::HttpReply::text(200, R"({"version":"0.9.1"})" + std::string(3000, ' '));
      // With the head itself trickled, no status arrives in time, so running is false.
      if (c.way == Way::trickled_head) r.trickle = 20ms;
      if (c.way == Way::trickled_body) {
        // The first 14 bytes go at once and the rest one byte per 20 ms. The status arrives, so
        // running is true, but the body never completes, so the version stays empty.
        r.pieces.push_back({r.body.substr(0, 14), {}});
        for (char ch : r.body.substr(14)) r.pieces.push_back({std::string(1, ch), 20ms});
      }
      // The endless reply counts into `sent` every byte it writes, which the check below reads.
      return c.way == Way::endless ? test::HttpReply::endless(sent) : r;
    });
    EngineAddress address;
    address.set_override(engine.base());
    const auto start = std::chrono::steady_clock::now();
    // The second argument is the 1-s time-out the test's comment speaks of.
    EXPECT_EQ(ai_status(address, 1), Json::parse(c.expected));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    engine.stop();
    // Under 32 MB (32 << 20) shows the read stopped long before the 256 MB stream would have
    // ended.
    EXPECT_LT(sent->load(), uint64_t{32} << 20) << "the status read the whole stream";
  }
}

// The 2-s time-out is looked at on libcurl's progress calls, about once a second; the bound leaves
// room for a loaded machine and ends well before the engine's 30 s of silence do.
TEST(AiStatus, SilentEngineGivesUpAfterTheTimeout) {
  auto engine = engine_answering("");
  EngineAddress address;
  address.set_override(engine->url(""));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ai_status(address), Json::parse(R"({"running":false,"version":""})"));
  auto took = std::chrono::steady_clock::now() - start;
  // At least 1.5 s shows it waited for the 2-s time-out rather than failing at once; under 15 s
  // shows it did not sit through the 30-s pause.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 15s);
}

// The choice is matched exactly: "Small" with a capital letter is refused with the choice message,
// which also shows that download_whisper_model is in the table.
TEST(WhisperModelCommand, IsRegistered) {
  test::TempDir dir;
  auto shell = std::make_shared<test::FakeShell>(dir / "data");
  ASSERT_TRUE(setup_app(shell));
  auto answer = test::call_command("download_whisper_model", Json{{"name", "Small"}}, shell);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "Choose the small or base Whisper model.");
}

}  // namespace
}  // namespace qv
