// A recording's whole road through the page commands, with the program's own processing thread,
// the fake whisper-cli, the fake speaker-separation program and the in-process fake engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/tests/transcribe/transcription_fixture.h"
#include "commands/commands.h"
#include "commands/processing_commands.h"
#include "core/engine_address.h"
#include "notes/engine_client.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/command_call.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the meeting's processing as the command does, on a thread whose end the answer tells:
// the job has then left the processing set.
std::future<void> start_watched(const AppHandle& app, AppState& state, const std::string& id) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  auto started = start_processing(app, state, id, false, [done](const std::string& name, AppHandle app, std::string id) {
    return spawn_processing_thread(name, std::move(app), std::move(id), [done](AppHandle app, std::string id) {
      processing_thread_main(std::move(app), std::move(id));
      done->set_value();
    });
  });
  EXPECT_TRUE(started) << started.error();
  return ended;
}

// The statuses of every `meeting-updated`, in order.
std::vector<std::string> statuses(const test::FakeShell& shell) { return test::updated_statuses(shell.events()); }

using test::Gate;
using test::OpenAtEnd;

// whisper-cli's answer "Hello there.".
Json hello_rule() {
  return Json::parse(R"({"json": {"language": "en", "segments": [[0, 1000, "Hello there."]]}})");
}

// whisper-cli's answer "Hello there.", held until the gate opens.
Json gated_whisper(const Gate& gate) {
  Json rule = hello_rule();
  rule["stderr_lines"] = gate.held();
  return Json::array({rule});
}

// The engine's answer "## Notes", held after its head until the gate opens.
fake::GenerateScript held_answer(const Gate& gate) {
  Json generate = Json::object();
  generate["pieces"] = Json::array({"## Notes"});
  generate["wait_for"] = Json::array({gate.path.string()});
  Json scenario = Json::object();
  scenario["generate"] = Json::array({generate});
  return std::move(fake::scenario_from_json(scenario).generate.front());
}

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

  // The row of the meeting cannot be removed, as with a full disk.
  void refuse_row_removal() {
    ASSERT_EQ(sqlite3_exec(state->library.connection_for_tests()->get(),
                           "CREATE TRIGGER full BEFORE DELETE ON meetings "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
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
      const std::vector<std::string> out = test::updated_statuses(events);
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
  const Json answer = Json::array({hello_rule()});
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

    auto ended = start_watched(program.shell, *program.state, program.id);
    const pid_t pid = test::first_fake_pid(row.whisper_hangs ? prepared.whisper_dir : prepared.diarize_dir);
    ASSERT_GT(pid, 0);
    auto deleted = test::call_command("delete_meeting", Json{{"meetingId", program.id}}, program.shell);
    ASSERT_TRUE(deleted && deleted->ok) << (deleted ? deleted->value : Json());

    EXPECT_TRUE(test::wait_process_end(pid, test::deadline_in(2s))) << "still running after two seconds";
    // The job tells nobody that it ended: its thread's end is what shows it.
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(program.state->processing.lock()->contains(program.id));
    // Only the start was announced; nothing was stored or logged for a meeting that is gone.
    EXPECT_EQ(statuses(*program.shell), std::vector<std::string>{"transcribing"});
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
  auto ended = start_watched(shell, *state, id);
  // Deleted once the engine holds the request, not before the notes step has read the row.
  ASSERT_GT(engine->await_requests(0, test::deadline_in(60s)), 0u);
  auto [deleted, gone] = call("delete_meeting", Json{{"meetingId", id}});
  ASSERT_TRUE(deleted) << gone;

  // libcurl looks at the stop request at least once a second while it waits.
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready) << "the job still waits on the engine";
  EXPECT_FALSE(state->processing.lock()->contains(id));
  EXPECT_EQ(statuses(*shell), (std::vector<std::string>{"transcribing", "transcribed", "summarizing"}));
  for (const auto& line : test::log_lines(data)) EXPECT_FALSE(line.starts_with("Processing failed")) << line;
}

// Work the page started from the Meeting view, not the processing job, ends with the meeting too:
// its command answers that the meeting was deleted, and nothing more reaches the page.
TEST(DeletingAMeeting, EndsTheNotesAndTheTranscriptionItsMeetingViewAskedFor) {
  struct Case {
    const char* command;
    std::string answer;
  } cases[] = {
      {"summarize_meeting", kNotesStoppedText},
      {"transcribe_file", kWhisperStoppedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    test::ProgramWithMeeting program;
    test::PreparedTools prepared(program.data, program.tmp.path());
    fake::InProcessEngine engine;
    Gate gate(program.tmp / "gate");
    prepared.whisper(gated_whisper(gate));
    test::write_recording(program.row().wav_path, {test::channel(3000, 1000)});
    program.notes(true);
    program.stored("Hello there.", "", "transcribed");
    program.state->engine_address.set_override(engine.url());
    engine->edit([&](fake::Scenario& s) { s.generate = {held_answer(gate)}; });

    auto running = std::async(std::launch::async, [&] {
      return test::call_command(c.command, Json{{"meetingId", program.id}}, program.shell);
    });
    const OpenAtEnd open_at_end{gate};
    const bool held = std::string_view(c.command) == "summarize_meeting"
                          ? engine->await_requests(0, test::deadline_in(60s)) > 0
                          : test::first_fake_pid(prepared.whisper_dir) > 0;
    ASSERT_TRUE(held);
    auto deleted = test::call_command("delete_meeting", Json{{"meetingId", program.id}}, program.shell);
    ASSERT_TRUE(deleted && deleted->ok) << (deleted ? deleted->value : Json());

    const bool ended = running.wait_for(20s) == std::future_status::ready;
    gate.open();  // a run that was not stopped ends now
    EXPECT_TRUE(ended) << "the run went on after its meeting was deleted";
    auto answered = running.get();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(answered->ok);
    EXPECT_EQ(answered->value, c.answer);
    for (const auto& [name, payload] : program.shell->events())
      EXPECT_TRUE(name != "summary-token" && name != "meeting-updated") << name << " for a meeting that is gone";
  }
}

// The row cannot be removed (a full or busy database): the deletion fails, and the work on the
// meeting, whoever started it, goes on to its end as if nothing had been asked.
TEST_F(Road, AFailedDeletionLeavesTheWorkOnTheMeetingGoing) {
  notes(true);
  Gate gate(tmp / "gate");
  tools->whisper(gated_whisper(gate));
  engine->edit([&](fake::Scenario& s) { s.generate = {held_answer(gate)}; });
  refuse_row_removal();

  // The processing job, held in whisper-cli.
  auto ended = start_watched(shell, *state, id);
  ASSERT_GT(test::first_fake_pid(tools->whisper_dir), 0);
  auto [deleted, why] = call("delete_meeting", Json{{"meetingId", id}});
  EXPECT_FALSE(deleted);
  EXPECT_EQ(why, "Couldn't delete the meeting: database or disk is full");
  gate.open();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(statuses(*shell), (std::vector<std::string>{"transcribing", "transcribed", "summarizing", "ready"}))
      << row().error;
  EXPECT_EQ(row().summary_md, "## Notes");

  // The Meeting view's notes, held by the engine.
  gate.close();
  engine->edit([&](fake::Scenario& s) { s.generate = {held_answer(gate)}; });
  const size_t asked = engine->requests().size();
  auto running = std::async(std::launch::async, [&] { return call("summarize_meeting", Json{{"meetingId", id}}); });
  const OpenAtEnd open_at_end{gate};
  ASSERT_GT(engine->await_requests(asked, test::deadline_in(60s)), asked);
  auto [deleted_again, why_again] = call("delete_meeting", Json{{"meetingId", id}});
  EXPECT_FALSE(deleted_again);
  EXPECT_EQ(why_again, "Couldn't delete the meeting: database or disk is full");
  gate.open();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  auto [ok, answer] = running.get();
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer["status"], "ready");
  EXPECT_TRUE(fs::exists(row().wav_path));
  EXPECT_TRUE(fs::exists(data / "transcripts" / (id + ".md")));
}

TEST_F(Road, TranscribeFileAnswersTheStoredMeeting) {
  auto [ok, answer] = call("transcribe_file", Json{{"meetingId", id}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer["status"], "transcribed");
  EXPECT_EQ(answer["transcript"], "[speaker 1] Hello there.\n[speaker 2] How are you?");
  for (const auto& [name, payload] : shell->events()) EXPECT_NE(name, "meeting-updated");
}

// Meetings started together take turns at whisper-cli and speaker separation: each meeting's
// stand-ins log when they start and end, and the computer's readings decide how many may run.
struct TakingTurns : ::testing::Test, test::ProgramWithMeeting {
  std::unique_ptr<test::PreparedTools> tools;
  std::vector<std::string> ids;  // meeting i records m{i}.wav

  void SetUp() override {
    tools = std::make_unique<test::PreparedTools>(data, tmp.path());
    tools->diarize(Json::parse(R"([{"turns": [[0.0, 1.0, 0]]}])"));
    notes(false);
  }
  // `n` meetings more; whisper-cli answers each after `run_ms`.
  void meetings(size_t n, int run_ms) {
    for (size_t i = 0; i < n; ++i) {
      const fs::path wav = data / "recordings" / ("m" + std::to_string(i) + ".wav");
      test::write_recording(wav, {test::channel(3000, 1000)});
      auto m = state->library.insert(wav.string(), 1000, "auto");
      ASSERT_TRUE(m);
      ids.push_back(m->id);
    }
    answer_after(run_ms);
  }
  void answer_after(int run_ms, Json first = nullptr) {
    Json rule = hello_rule();
    rule["sleep_before_exit_ms"] = run_ms;
    Json rules = Json::array();
    if (!first.is_null()) rules.push_back(first);
    rules.push_back(rule);
    tools->whisper(rules);
  }
  // A computer with `cores` CPUs whose memory is not known: cores / 4 at once.
  void computer(unsigned cores) { state->transcription_turns.replace_readings(test::cores_only(cores)); }
  // No meetings of this test yet and no runs logged, for a test that tries again.
  void start_afresh() {
    ids.clear();
    for (const fs::path& dir : {tools->whisper_dir, tools->diarize_dir}) {
      fs::remove(dir / "calls.jsonl");
      fs::remove(dir / "ends.jsonl");
    }
  }
  // Whether every processing job has ended within a minute.
  bool jobs_ended() {
    const auto deadline = test::deadline_in(60s);
    for (;;) {
      const size_t seen = shell->events().size();
      if (state->processing.lock()->empty()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A job leaves the processing set before its last event, so each new event is the time to look.
      shell->await_events(seen, deadline);
    }
  }
  // The input recordings of the whisper-cli runs, in the order they started.
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const auto& c : tools->whisper_calls()) out.push_back(fs::path(c["argv"][3].get<std::string>()).stem().string());
    return out;
  }
  std::vector<test::RunSpan> runs() { return test::call_spans(tools->whisper_calls()); }
  // The whisper-cli and speaker-separation runs together.
  std::vector<test::RunSpan> heavy_steps() {
    auto all = runs();
    for (const auto& span : test::call_spans(tools->diarize_calls())) all.push_back(span);
    return all;
  }
};

// Page commands as a front delivers them: the fronts' arrival step runs for each on the thread that
// receives them, in the order sent, and each is then served on a thread of its own.
struct PageRequests {
  AppHandle app;
  std::vector<Request> sent;
  std::mutex mutex;
  std::map<size_t, test::CommandAnswer> answers;  // by the order sent

  void send(const std::string& name, Json args) {
    const size_t i = sent.size();
    sent.push_back(Request{name, std::move(args), Responder([this, i](bool ok, Json value) {
                             std::lock_guard lock(mutex);
                             test::CommandAnswer& a = answers[i];
                             ++a.count;
                             a.ok = ok;
                             a.value = std::move(value);
                           }),
                           app});
    on_request_arrival(sent.back());
  }
  std::jthread serve(size_t i) {
    return std::jthread([request = std::move(sent[i])]() mutable { serve_request(invoke_handler, std::move(request)); });
  }
  test::CommandAnswer answer(size_t i) {
    std::lock_guard lock(mutex);
    return answers[i];
  }
};

TEST_F(TakingTurns, NeverMoreRunAtOnceThanTheComputerAllows) {
  computer(8);  // two at once
  meetings(6, 300);
  std::vector<std::future<void>> jobs;
  for (const auto& m : ids) jobs.push_back(start_watched(shell, *state, m));
  for (auto& job : jobs) ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
  for (const auto& m : ids) EXPECT_EQ(row(m).status, "transcribed") << row(m).error;
  ASSERT_EQ(runs().size(), 6u);
  EXPECT_EQ(test::most_at_once(runs()), 2u);
  // A meeting's speaker separation runs in its own turn too.
  EXPECT_EQ(tools->diarize_calls().size(), 6u);
  EXPECT_LE(test::most_at_once(heavy_steps()), 2u);
}

// One at a time: the meetings run in the order they were started, the Meeting view's Transcribe
// in its place among the jobs.
TEST_F(TakingTurns, TheRestWaitInTheOrderTheyWereStarted) {
  computer(4);
  meetings(6, 0);
  Gate gate(tmp / "gate");
  Json held = gated_whisper(gate)[0];
  held["input"] = "m0.wav";
  answer_after(0, held);
  std::vector<std::future<void>> jobs;
  jobs.push_back(start_watched(shell, *state, ids[0]));
  const OpenAtEnd open_at_end{gate};
  ASSERT_GT(test::first_fake_pid(tools->whisper_dir), 0);
  std::future<std::optional<test::CommandAnswer>> transcribed;
  for (size_t i = 1; i < ids.size(); ++i) {
    if (i == 3) {
      transcribed = std::async(std::launch::async, [&, i] {
        return test::call_command("transcribe_file", Json{{"meetingId", ids[i]}}, shell);
      });
    } else {
      jobs.push_back(start_watched(shell, *state, ids[i]));
    }
    ASSERT_TRUE(state->transcription_turns.await_waiting(i)) << "meeting " << i << " does not wait";
  }
  // Each waits with the status it was given.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(row(ids[i]).status, "transcribing");
  EXPECT_EQ(inputs(), std::vector<std::string>{"m0"});

  gate.open();
  for (auto& job : jobs) ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(transcribed.wait_for(60s), std::future_status::ready);
  auto answer = transcribed.get();
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value : Json());
  EXPECT_EQ(answer->value["status"], "transcribed");
  EXPECT_EQ(inputs(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(test::most_at_once(heavy_steps()), 1u);
}

// A meeting deleted while it waits for its turn ends at once, while the turn is still held, runs
// nothing and tells nobody, like any deleted meeting; the one running goes on.
TEST_F(TakingTurns, ADeletedWaitingMeetingRunsNothing) {
  for (const bool from_view : {false, true}) {
    SCOPED_TRACE(from_view ? "transcribe_file" : "processing job");
    start_afresh();
    computer(4);
    meetings(2, 0);
    Gate gate(tmp / (from_view ? "view-gate" : "job-gate"));
    Json held = gated_whisper(gate)[0];
    held["input"] = "m0.wav";
    answer_after(0, held);
    const size_t log_before = test::log_lines(data).size();
    const size_t events_before = shell->events().size();

    auto running = start_watched(shell, *state, ids[0]);
    const OpenAtEnd open_at_end{gate};
    ASSERT_GT(test::first_fake_pid(tools->whisper_dir), 0);
    std::future<void> waiting_job;
    std::future<std::optional<test::CommandAnswer>> waiting_view;
    if (from_view) {
      waiting_view = std::async(std::launch::async, [&] {
        return test::call_command("transcribe_file", Json{{"meetingId", ids[1]}}, shell);
      });
    } else {
      waiting_job = start_watched(shell, *state, ids[1]);
    }
    ASSERT_TRUE(state->transcription_turns.await_waiting(1));
    auto deleted = test::call_command("delete_meeting", Json{{"meetingId", ids[1]}}, shell);
    ASSERT_TRUE(deleted && deleted->ok) << (deleted ? deleted->value : Json());

    // The gate is still shut: the wait ended for the deletion alone.
    if (from_view) {
      ASSERT_EQ(waiting_view.wait_for(20s), std::future_status::ready);
      auto answer = waiting_view.get();
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->value, kWhisperStoppedText);
    } else {
      ASSERT_EQ(waiting_job.wait_for(20s), std::future_status::ready);
      EXPECT_FALSE(state->processing.lock()->contains(ids[1]));
    }
    EXPECT_EQ(state->transcription_turns.waiting(), 0u);
    EXPECT_EQ(state->transcription_turns.running(), 1u);
    const std::vector<std::pair<std::string, Json>> all = shell->events();
    const std::vector<std::pair<std::string, Json>> events(all.begin() + static_cast<long>(events_before), all.end());
    EXPECT_EQ(test::updated_statuses(events, ids[1]),
              from_view ? std::vector<std::string>{} : std::vector<std::string>{"transcribing"});
    for (const auto& [name, payload] : events)
      EXPECT_FALSE(name != "meeting-updated" && payload.value("meetingId", "") == ids[1]) << name;

    gate.open();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(row(ids[0]).status, "transcribed");
    EXPECT_EQ(inputs(), std::vector<std::string>{"m0"});
    EXPECT_EQ(tools->diarize_calls().size(), 1u);
    auto lines = test::log_lines(data);
    for (size_t i = log_before; i < lines.size(); ++i)
      EXPECT_FALSE(lines[i].starts_with("Processing failed")) << lines[i];
  }
}

// The Library asks for every meeting at once, and each request is served on a thread of its own.
// Each keeps its place in the line where it arrives, before its thread starts, so the meetings run
// in the order asked for however those threads are scheduled: here the one asked for last reaches
// the line first. Two turns handed on together may start in either order.
TEST_F(TakingTurns, MeetingsRunInTheOrderThePageAskedForThem) {
  for (const size_t at_once : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << at_once << " at once");
    start_afresh();
    computer(static_cast<unsigned>(4 * at_once));
    meetings(8, 150);
    // Other meetings hold every turn while the requests arrive.
    std::vector<TranscriptionTurns::Turn> others;
    for (size_t i = 0; i < at_once; ++i) others.push_back(state->transcription_turns.take({}, 1));
    PageRequests page{shell};
    for (const auto& m : ids) page.send("start_processing", Json{{"meetingId", m}});
    EXPECT_EQ(state->transcription_turns.places(), ids.size());
    {
      std::vector<std::jthread> served;
      for (size_t k = 1; k <= ids.size(); ++k) {
        served.push_back(page.serve(ids.size() - k));
        ASSERT_TRUE(state->transcription_turns.await_waiting(k)) << "meeting " << ids.size() - k << " does not wait";
      }
    }
    others.clear();
    ASSERT_TRUE(jobs_ended()) << "the batch did not end";
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(page.answer(i).ok) << page.answer(i).value;
      EXPECT_EQ(row(ids[i]).status, "transcribed") << row(ids[i]).error;
    }
    const std::vector<std::string> order = inputs();
    ASSERT_EQ(order.size(), ids.size());
    std::string shown;
    size_t farthest = 0;  // from its place in the order asked
    for (size_t at = 0; at < order.size(); ++at) {
      const size_t asked = std::stoul(order[at].substr(1));
      farthest = std::max(farthest, asked > at ? asked - at : at - asked);
      shown += order[at] + " ";
    }
    EXPECT_LT(farthest, at_once) << "ran in the order " << shown;
  }
}

// A request that comes to transcribe nothing gives its place up, however it ends: refused for a
// meeting that is gone or for its arguments, answered for a meeting already being processed or
// with nothing to do, a meeting that only needs its notes (held up here while the rest go on), and
// a meeting deleted while it waits. The meeting asked for after them all runs once the turn is free.
TEST_F(TakingTurns, ARequestThatTranscribesNothingGivesItsPlaceUp) {
  fake::InProcessEngine engine;
  state->engine_address.set_override(engine.url());
  notes(true);
  computer(4);
  meetings(5, 0);
  const std::string deleted = ids[0], busy = ids[1], finished = ids[2], notes_only = ids[3], last = ids[4];
  ASSERT_TRUE(state->library.store_text(finished, "Hello.", {}, "## Notes", "ready"));
  ASSERT_TRUE(state->library.store_text(notes_only, "Hello.", {}, "", "transcribed"));
  state->processing.lock()->insert(busy);
  Gate gate(tmp / "notes-gate");
  engine->edit([&](fake::Scenario& s) { s.generate = {held_answer(gate)}; });
  auto other = state->transcription_turns.take({}, 1);

  PageRequests page{shell};
  page.send("start_processing", Json{{"meetingId", "no-such-meeting"}});
  page.send("start_processing", Json{{"meetingId", last}, {"force", "yes"}});
  page.send("start_processing", Json{{"meetingId", busy}});
  page.send("start_processing", Json{{"meetingId", finished}});
  page.send("start_processing", Json{{"meetingId", notes_only}});
  page.send("transcribe_file", Json{{"meetingId", "no-such-meeting"}});
  page.send("start_processing", Json{{"meetingId", deleted}});
  page.send("start_processing", Json{{"meetingId", last}});
  EXPECT_EQ(state->transcription_turns.places(), 8u);
  {
    std::vector<std::jthread> served;
    for (size_t i = 0; i < page.sent.size(); ++i) served.push_back(page.serve(i));
  }
  EXPECT_EQ(page.answer(0).value, "That meeting is no longer on this PC.");
  EXPECT_FALSE(page.answer(1).ok);
  EXPECT_EQ(page.answer(2).value["status"], "recorded");
  EXPECT_EQ(page.answer(3).value["status"], "ready");
  EXPECT_EQ(page.answer(4).value["status"], "summarizing");
  EXPECT_EQ(page.answer(5).value, "That meeting is no longer on this PC.");
  ASSERT_TRUE(state->transcription_turns.await_waiting(2)) << "the last two meetings do not wait";
  const auto notes_deadline = test::deadline_in(60s);
  for (size_t n = 0; engine->requests_to("/api/generate").empty() && std::chrono::steady_clock::now() < notes_deadline;)
    n = engine->await_requests(n, notes_deadline);
  ASSERT_FALSE(engine->requests_to("/api/generate").empty()) << "the notes did not begin";
  auto removed = test::call_command("delete_meeting", Json{{"meetingId", deleted}}, shell);
  ASSERT_TRUE(removed && removed->ok);

  other = {};
  const auto deadline = test::deadline_in(60s);
  for (;;) {
    const size_t seen = shell->events().size();
    if (row(last).status == "ready" || std::chrono::steady_clock::now() > deadline) break;
    shell->await_events(seen, deadline);
  }
  EXPECT_EQ(row(last).status, "ready") << "the meeting asked for last did not run: a place before it was kept";
  EXPECT_EQ(inputs(), std::vector<std::string>{"m4"});
  EXPECT_EQ(row(notes_only).status, "summarizing");
  EXPECT_EQ(state->transcription_turns.places(), 0u);
  EXPECT_EQ(state->transcription_turns.waiting(), 0u);

  gate.open();
  unmark_processing(*state, busy);
  ASSERT_TRUE(jobs_ended());
  EXPECT_EQ(row(notes_only).status, "ready");
}

}  // namespace
}  // namespace qv
