// A recording's whole road through the page commands, with the program's own processing thread,
// the fake whisper-cli, the fake speaker-separation program and the in-process fake engine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/tests/transcribe/transcription_fixture.h"
#include "commands/commands.h"
#include "commands/processing_commands.h"
#include "core/engine_address.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/command_call.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Road : ::testing::Test, test::ProgramWithMeeting {
  std::unique_ptr<test::PreparedTools> tools;
  fake::InProcessEngine engine;

  void SetUp() override {
    state->engine_address.set_override(engine.url());
    tools = std::make_unique<test::PreparedTools>(data, tmp.path());
    tools->whisper(Json::parse(R"([{"stderr_lines": ["progress = 50%"],
        "json": {"language": "en", "segments": [[0, 1000, "Hello there."], [5000, 6000, "How are you?"]]}}])"));
    tools->diarize(Json::parse(R"([{"turns": [[0.0, 1.2, 0], [4.0, 7.0, 1]]}])"));
    test::write_recording(row().wav_path, {test::channel(3000, 1000)});
  }

  // The command's answer: true and the value, or false and the rejection.
  std::pair<bool, Json> call(const std::string& name, Json args) {
    auto answer = test::call_command(name, std::move(args), shell);
    EXPECT_TRUE(answer) << name;
    if (!answer) return {false, nullptr};
    return {answer->ok, std::move(answer->value)};
  }
  // The statuses of `meeting-updated`, once as many as `expected` holds have arrived, the last one
  // is its last and the job is done. The job leaves the processing set before its last event, and
  // an earlier event may carry the same status: the count tells the last event from that one.
  std::vector<std::string> statuses_until(const std::vector<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto events = shell->events();
      std::vector<std::string> out;
      for (const auto& [name, payload] : events)
        if (name == "meeting-updated") out.push_back(payload["status"].get<std::string>());
      const bool all_came = out.size() >= expected.size() && out.back() == expected.back();
      if ((all_came && !state->processing.lock()->contains(id)) || std::chrono::steady_clock::now() > deadline)
        return out;
      // The job leaves the processing set before its last event, so each new event is the time to look.
      shell->await_events(events.size(), deadline);
    }
  }
};

TEST_F(Road, StartProcessingTranscribesOnItsOwnThread) {
  notes(false);
  auto [ok, answer] = call("start_processing", Json{{"meetingId", id}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer["status"], "transcribing");
  const std::vector<std::string> expected{"transcribing", "transcribed", "transcribed"};
  EXPECT_EQ(statuses_until(expected), expected);
  auto [read, meeting] = call("get_meeting", Json{{"meetingId", id}});
  ASSERT_TRUE(read);
  EXPECT_EQ(meeting["transcript"], "[speaker 1] Hello there.\n[speaker 2] How are you?");
  EXPECT_EQ(meeting["language"], "en");
}

TEST_F(Road, WithNotesOnTheMeetingEndsReady) {
  notes(true);
  engine->edit([](fake::Scenario& s) { s.generate.push_back(fake::generate_answer({"## Summary", "\n- Hello."})); });
  auto [ok, answer] = call("start_processing", Json{{"meetingId", id}, {"force", false}});
  ASSERT_TRUE(ok) << answer;
  const std::vector<std::string> expected{"transcribing", "transcribed", "summarizing", "ready"};
  EXPECT_EQ(statuses_until(expected), expected);
  auto [read, meeting] = call("get_meeting", Json{{"meetingId", id}});
  EXPECT_EQ(meeting["summaryMd"], "## Summary\n- Hello.");
}

TEST_F(Road, AFailedTranscriptionEndsInErrorWithOneLogLine) {
  notes(false);
  tools->whisper(Json::parse(R"([{"exit": 3}])"));
  auto [ok, answer] = call("start_processing", Json{{"meetingId", id}});
  ASSERT_TRUE(ok) << answer;
  const std::vector<std::string> expected{"transcribing", "error"};
  EXPECT_EQ(statuses_until(expected), expected);
  auto lines = test::log_lines(data);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Processing failed"); }), 1);
  EXPECT_EQ(lines.back(), "Processing failed for " + id + ": Whisper couldn't transcribe that recording.");
}

TEST_F(Road, AForcedRunCutShortIsTranscribedAgainAtTheKeepersCallAfterARestart) {
  notes(false);
  stored("Old words.", "## Old notes", "transcribed");
  // The forced run is admitted, and the program ends before its job moves the meeting on.
  auto forced = start_processing(shell, *state, id, true, [](const std::string&, AppHandle, std::string) {
    return std::expected<std::thread, std::string>(std::thread([] {}));
  });
  ASSERT_TRUE(forced) << forced.error();
  // The next start: a new state on the same folder, with nothing in its processing set.
  ASSERT_TRUE(setup_app(shell));
  ASSERT_NE(shell->state(), state);
  state = shell->state();
  ASSERT_EQ(row().status, "transcribing");

  auto [ok, answer] = call("start_processing", Json{{"meetingId", id}, {"force", false}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer["status"], "transcribing");
  EXPECT_EQ(answer["transcript"], "Old words.");
  EXPECT_EQ(answer["summaryMd"], "## Old notes");
  const std::vector<std::string> expected{"transcribing", "transcribing", "transcribed", "transcribed"};
  EXPECT_EQ(statuses_until(expected), expected);
  EXPECT_EQ(row().transcript, "[speaker 1] Hello there.\n[speaker 2] How are you?");
  EXPECT_EQ(row().summary_md, "");
}

TEST(DeletingAMeeting, EndsTheProgramThatNeverFinishesAndItsJobQuietly) {
  struct Row {
    const char* name;
    Json whisper, diarize;
    bool whisper_hangs;
  };
  const Json answer = Json::parse(R"([{"json": {"language": "en", "segments": [[0, 1000, "Hello there."]]}}])");
  const Row rows[] = {
      {"whisper-cli", Json::parse(R"([{"hang": true}])"), Json::array(), true},
      {"speaker separation", answer, Json::parse(R"([{"hang": true}])"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ProgramWithMeeting program;
    test::PreparedTools prepared(program.data, program.tmp.path());
    prepared.whisper(row.whisper);
    prepared.diarize(row.diarize);
    test::write_recording(program.row().wav_path, {test::channel(3000, 1000)});
    program.notes(false);
    const size_t log_before = test::log_lines(program.data).size();

    auto started = test::call_command("start_processing", Json{{"meetingId", program.id}}, program.shell);
    ASSERT_TRUE(started && started->ok);
    const pid_t pid = test::first_fake_pid(row.whisper_hangs ? prepared.whisper_dir : prepared.diarize_dir);
    ASSERT_GT(pid, 0);
    auto deleted = test::call_command("delete_meeting", Json{{"meetingId", program.id}}, program.shell);
    ASSERT_TRUE(deleted && deleted->ok) << (deleted ? deleted->value : Json());

    EXPECT_TRUE(test::wait_process_end(pid, test::deadline_in(2s))) << "still running after two seconds";
    // The job tells nobody that it ended: its leaving the set is what shows it.
    const auto left = test::deadline_in(20s);
    while (program.state->processing.lock()->contains(program.id) && std::chrono::steady_clock::now() < left)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(program.state->processing.lock()->contains(program.id));
    // Only the start was announced; nothing was stored or logged for a meeting that is gone.
    std::vector<std::string> updates;
    for (const auto& [name, payload] : program.shell->events())
      if (name == "meeting-updated") updates.push_back(payload["status"].get<std::string>());
    EXPECT_EQ(updates, std::vector<std::string>{"transcribing"});
    auto lines = test::log_lines(program.data);
    for (size_t i = log_before; i < lines.size(); ++i)
      EXPECT_FALSE(lines[i].starts_with("Processing failed")) << lines[i];
    EXPECT_EQ(program.state->library.read(program.id), std::unexpected(std::string(kMeetingGone)));
  }
}

// The notes request is cut off by the deletion, also while the engine has not begun to answer.
TEST_F(Road, DeletingAMeetingWhoseNotesAreBeingWrittenEndsItsRequestAndJobQuietly) {
  notes(true);
  engine->edit([](fake::Scenario& s) { s.never_answer = true; });
  auto [ok, answer] = call("start_processing", Json{{"meetingId", id}});
  ASSERT_TRUE(ok) << answer;
  // Deleted once the engine holds the request, not before the notes step has read the row.
  const auto deadline = test::deadline_in(60s);
  auto asked = [&] { return !engine->requests().empty(); };
  while (!asked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked());
  auto [deleted, gone] = call("delete_meeting", Json{{"meetingId", id}});
  ASSERT_TRUE(deleted) << gone;

  // libcurl looks at the stop request at least once a second while it waits.
  const auto left = test::deadline_in(5s);
  while (state->processing.lock()->contains(id) && std::chrono::steady_clock::now() < left) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(state->processing.lock()->contains(id)) << "the job still waits on the engine";

  std::vector<std::string> updates;
  for (const auto& [name, payload] : shell->events())
    if (name == "meeting-updated") updates.push_back(payload["status"].get<std::string>());
  EXPECT_EQ(updates, (std::vector<std::string>{"transcribing", "transcribed", "summarizing"}));
  for (const auto& line : test::log_lines(data)) EXPECT_FALSE(line.starts_with("Processing failed")) << line;
}

TEST_F(Road, TranscribeFileAnswersTheStoredMeeting) {
  auto [ok, answer] = call("transcribe_file", Json{{"meetingId", id}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer["status"], "transcribed");
  EXPECT_EQ(answer["transcript"], "[speaker 1] Hello there.\n[speaker 2] How are you?");
  for (const auto& [name, payload] : shell->events()) EXPECT_NE(name, "meeting-updated");
}

}  // namespace
}  // namespace qv
