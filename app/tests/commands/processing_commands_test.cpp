// Starting a meeting's processing, with the thread start and the job replaced by stand-ins.
#include "commands/processing_commands.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <new>

#include "app/tests/transcribe/transcription_fixture.h"
#include "commands/commands.h"
#include "core/library.h"

namespace qv {
namespace {

// A program with one meeting, and the threads started for it counted.
struct Program : test::ProgramWithMeeting {
  std::atomic<int> spawned{0};

  bool in_set() { return state->processing.lock()->contains(id); }
  // Counts the starts and runs nothing.
  ProcessingSpawner counting() {
    return [this](const std::string& name, AppHandle, std::string meeting_id) -> std::expected<std::thread, std::string> {
      EXPECT_EQ(name, "quenlivar-" + meeting_id);
      ++spawned;
      return std::thread([] {});
    };
  }
  std::vector<std::string> updated_statuses() { return test::updated_statuses(shell->events()); }
};

struct StartProcessingTest : ::testing::Test, Program {};

TEST(StartProcessing, Decision) {
  struct Case {
    const char* name;
    std::string transcript, summary, status;
    std::optional<bool> notes;
    bool force, already_in_set;
    std::string answer;  // the answered status
    bool starts;         // status written, event sent, thread started
    bool in_set_after;
  } cases[] = {
      {"being processed", "", "", "recorded", true, false, true, "recorded", false, true},
      {"being processed, forced", "Words.", "", "transcribed", false, true, true, "transcribed", false, true},
      {"blank transcript", "  \n", "", "recorded", false, false, false, "transcribing", true, true},
      {"transcript, notes off", "Words.", "", "transcribed", false, false, false, "transcribed", false, false},
      {"transcript, notes never chosen", "Words.", "", "transcribed", std::nullopt, false, false, "transcribed", false,
       false},
      {"transcript, notes off, forced", "Words.", "", "transcribed", false, true, false, "transcribing", true, true},
      {"notes on, notes blank", "Words.", "   ", "transcribed", true, false, false, "summarizing", true, true},
      {"notes on, notes stored", "Words.", "## Notes", "ready", true, false, false, "ready", false, false},
      // Left "transcribing" by a forced run that ended with the program: nothing holds it.
      {"transcribing, notes off", "Words.", "", "transcribing", false, false, false, "transcribing", true, true},
      {"transcribing, notes stored", "Words.", "## Notes", "transcribing", true, false, false, "transcribing", true,
       true},
      {"transcribing, being processed", "Words.", "", "transcribing", false, false, true, "transcribing", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.notes(c.notes);
    p.stored(c.transcript, c.summary, c.status);
    if (c.already_in_set) p.state->processing.lock()->insert(p.id);
    auto m = start_processing(p.shell, *p.state, p.id, c.force, p.counting());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->status, c.answer);
    EXPECT_EQ(p.row().status, c.answer);
    EXPECT_EQ(p.spawned, c.starts ? 1 : 0);
    EXPECT_EQ(p.updated_statuses(), c.starts ? std::vector<std::string>{c.answer} : std::vector<std::string>());
    EXPECT_EQ(p.in_set(), c.in_set_after);
    // The stored text stays until a run replaces it.
    EXPECT_EQ(p.row().transcript, c.transcript);
    EXPECT_EQ(p.row().summary_md, c.summary);
  }
}

TEST(StartProcessing, SummarizingWithNothingToWriteIsSettledWithoutAThread) {
  struct Case {
    std::string summary;
    std::optional<bool> notes;
    std::string settled;
  } cases[] = {{"", false, "transcribed"}, {"## Notes", false, "ready"}, {"## Notes", true, "ready"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settled);
    Program p;
    p.notes(c.notes);
    p.stored("Words.", c.summary, "summarizing");
    bool in_set_at_event = true;
    p.shell->on_emit = [&](const std::string&, const Json&) { in_set_at_event = p.in_set(); };
    auto m = start_processing(p.shell, *p.state, p.id, false, p.counting());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->status, c.settled);
    EXPECT_EQ(*m, p.row());
    EXPECT_EQ(p.updated_statuses(), std::vector<std::string>{c.settled});
    EXPECT_FALSE(in_set_at_event);
    EXPECT_EQ(p.spawned, 0);
  }
}

TEST_F(StartProcessingTest, TwoCallsAtOnceStartOneThread) {
  std::latch release(1);
  std::promise<void> finished;
  auto spawner = [&](const std::string& name, AppHandle app, std::string meeting_id)
      -> std::expected<std::thread, std::string> {
    ++spawned;
    // The job's stand-in: waits, then takes its id out as the job does.
    return spawn_processing_thread(name, std::move(app), std::move(meeting_id), [&](AppHandle, std::string mid) {
      release.wait();
      unmark_processing(*state, mid);
      finished.set_value();
    });
  };
  std::latch go(2);
  std::expected<Meeting, std::string> answers[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i)
    callers[i] = std::thread([&, i] {
      go.arrive_and_wait();
      answers[i] = start_processing(shell, *state, id, false, spawner);
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(spawned, 1);
  EXPECT_TRUE(answers[0] && answers[1]);
  EXPECT_TRUE(in_set());
  EXPECT_EQ(start_processing(shell, *state, id, true, spawner)->status, "transcribing");
  EXPECT_EQ(spawned, 1);
  release.count_down();
  finished.get_future().wait();
  EXPECT_FALSE(in_set());
}

TEST_F(StartProcessingTest, AThreadThatCannotStart) {
  auto refusing = [&](const std::string&, AppHandle, std::string) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
  };
  auto m = start_processing(shell, *state, id, false, refusing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Couldn't start processing: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(in_set());
  EXPECT_EQ(row().status, "transcribing");
  EXPECT_EQ(updated_statuses(), std::vector<std::string>{"transcribing"});
  ASSERT_TRUE(start_processing(shell, *state, id, false, counting()));
  EXPECT_EQ(spawned, 1);
}

TEST_F(StartProcessingTest, FailuresBeforeTheThread) {
  auto m = start_processing(shell, *state, "no-such-meeting", false, counting());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "That meeting is no longer on this PC.");
  EXPECT_TRUE(state->processing.lock()->empty());

  // The job would look for its meeting in the set of another state, or of none.
  for (const AppHandle& elsewhere : {AppHandle(), AppHandle(std::make_shared<test::FakeShell>(data))}) {
    m = start_processing(elsewhere, *state, id, false, counting());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Couldn't start processing: the program is not set up.");
    EXPECT_TRUE(state->processing.lock()->empty());
  }

  state->processing.mark_broken();
  m = start_processing(shell, *state, id, false, counting());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Processing lock failed.");
  state->library.mark_broken();
  m = start_processing(shell, *state, id, false, counting());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Library lock failed.");
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(shell->events().empty());
}

// The processing thread's body takes the meeting out of the set and gives its place up when
// building the job's steps throws (out of memory): a later meeting still runs.
TEST_F(StartProcessingTest, AThrowBeforeTheJobBeginsLeavesNoPlaceBehind) {
  state->transcription_turns.replace_readings(test::cores_only(4));  // one at a time
  // Admitted with the place its request kept; the job is run here instead.
  ASSERT_TRUE(start_processing(shell, *state, id, false, counting(), state->transcription_turns.keep_place()));
  ASSERT_EQ(state->transcription_turns.places(), 1u);
  run_processing_job(shell, id, []() -> ProcessingSteps { throw std::bad_alloc(); });
  EXPECT_FALSE(in_set());
  EXPECT_EQ(state->transcription_turns.places(), 0u);
  EXPECT_TRUE(test::a_later_run_gets_a_turn(state->transcription_turns)) << "a place was left behind";
}

// A state that ends with a place kept for a job gives the place up while the line still stands.
// Where the line goes first, it says on standard error that it ended with a place in it, and the
// place then reaches into it after its end (address sanitizer shows the use after free; the
// ordinary build may crash or go on). The end runs in a process of its own, which must say
// nothing and end well.
TEST(ProgramState, EndsWithAPlaceKeptForAJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto end_with_a_place = [] {
    test::TempDir dir;
    auto db = open_library(dir.path());
    if (!db) std::_Exit(2);
    auto state = std::make_unique<AppState>(std::move(*db), AppHandle(), dir.path());
    TranscriptionTurns::Place place = state->transcription_turns.keep_place();
    state->processing.lock()->insert("m", std::move(place));
    state.reset();
    std::fputs("ended", stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(end_with_a_place(), testing::ExitedWithCode(0), "^ended$");
}

TEST_F(StartProcessingTest, TheThreadOwnsItsCopiesAndBearsAShortName) {
  std::promise<std::string> seen;
  const std::string long_id = "0123456789abcdef-0123456789abcdef";
  auto thread = spawn_processing_thread("quenlivar-" + long_id, shell, long_id, [&](AppHandle app, std::string mid) {
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen.set_value(std::string(name) + " " + mid + " " + (app == shell ? "app" : "other"));
  });
  ASSERT_TRUE(thread) << thread.error();
  thread->join();
  EXPECT_EQ(seen.get_future().get(), "quenlivar-01234 " + long_id + " app");
}

// transcribe_file and summarize_meeting answer their stage's outcome as it comes and send no
// `meeting-updated` of their own.
TEST_F(StartProcessingTest, StageCommandsAnswerTheirOutcome) {
  notes(false);
  stored("Words.", "", "transcribed");
  struct Case {
    const char* command;
    std::string rejection;
    std::string status;
  } cases[] = {
      {"summarize_meeting", "notes_off", "transcribed"},
      {"transcribe_file", "Download a Whisper model in Settings before transcribing.", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    bool ok = true;
    Json value;
    Request r{c.command, Json{{"meetingId", id}}, Responder([&](bool o, Json v) {
                ok = o;
                value = std::move(v);
              }),
              shell};
    ASSERT_TRUE(invoke_handler(r));
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, Json(c.rejection));
    EXPECT_EQ(row().status, c.status);
    EXPECT_TRUE(updated_statuses().empty());
    EXPECT_TRUE(state->processing.lock()->empty());
  }
}

TEST_F(StartProcessingTest, TranscriptionFetchesSpeakerToolsThroughTheInstaller) {
  // With the tools in place the installer answers at once, with its single done event.
  for (const auto& file : {data / "bin" / "diarize" / "sherpa-onnx-offline-speaker-diarization",
                           data / "models" / "diarization" / "segmentation.onnx",
                           data / "models" / "diarization" / "embedding.onnx"}) {
    std::filesystem::create_directories(file.parent_path());
    test::write_file(file, "");
  }
  ASSERT_TRUE(transcribe_options().speakers.install(shell, data));
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].first, "model-download");
  EXPECT_EQ(dump_json(shell->events()[0].second), R"({"name":"speakers","pct":100,"done":true})");
}

}  // namespace
}  // namespace qv
