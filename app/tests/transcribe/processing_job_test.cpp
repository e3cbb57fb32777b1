// The processing job with its two stages replaced by stand-ins.
#include "transcribe/processing_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "app/tests/transcribe/transcription_fixture.h"
#include "core/meeting_files.h"
#include "core/processing_set.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

enum class Transcription { Stores, StoresBlank, Fails, Throws };

struct Start {
  std::string transcript, status, summary;
};

struct Case {
  const char* name;
  Start start;
  // Passed to the fixture's notes(); nullopt leaves the setting never chosen, which the table
  // expects to act as notes off.
  std::optional<bool> notes;
  Transcription transcription;
  int transcribe_calls, notes_calls;
  std::vector<std::string> events;  // the status of each `meeting-updated`
  std::string status, error;         // of the row at the end
  std::string log;                   // the log line after the job's start, "" for none
};

struct Job : test::ProgramWithMeeting {
  int transcribe_calls = 0, notes_calls = 0;
  // For every `meeting-updated`: its status and whether the id was still in the set.
  std::vector<std::string> statuses;
  std::vector<bool> in_set;

  // Builds the row from start and sets notes, then puts the id in the processing set as a running
  // job would find it. The emit hook keeps each meeting-updated status and whether the id was
  // still in the set at that moment.
  Job(const Start& start, std::optional<bool> on) {
    stored(start.transcript, start.summary, start.status);
    notes(on);
    state->processing.lock()->insert(id);
    shell->on_emit = [this](const std::string& name, const Json& payload) {
      if (name != "meeting-updated") return;
      statuses.push_back(payload["status"].get<std::string>());
      in_set.push_back(state->processing.lock()->contains(id));
    };
  }

  // A stand-in that stores what a stage stores, under the library lock, and answers the row.
  std::expected<Meeting, std::string> store(const std::string& transcript, const std::string& notes,
                                            const std::string& status) {
    // Storing and reading back in one hold of the library lock makes the returned row the one just
    // written; the third argument of store_text is left empty.
    return state->library.in_one_hold([&](MeetingRows& rows) -> std::expected<Meeting, std::string> {
      if (auto r = rows.store_text(id, transcript, {}, notes, status); !r) return std::unexpected(r.error());
      return rows.read(id);
    });
  }

  ProcessingSteps steps(Transcription how) {
    ProcessingSteps s;
    s.transcribe = [this, how](const AppHandle&, AppState&, const std::string&,
                                 const std::stop_token&) -> std::expected<Meeting, std::string> {
      ++transcribe_calls;
      switch (how) {
        case Transcription::Stores: return store("Hello there.", "", "transcribed");
        case Transcription::StoresBlank: return store("", "", "transcribed");
        case Transcription::Fails: {
          (void)state->library.write_status(id, "error", "Whisper couldn't transcribe that recording.");
          return std::unexpected(std::string("Whisper couldn't transcribe that recording."));
        }
        // A throwing stage must end like a failing one: a single "error" event, the exception text
        // as the row's error, and one log line.
        case Transcription::Throws: throw std::runtime_error("stage blew up");
      }
      // Reached only if how holds a value outside the four enumerators.
      return std::unexpected(std::string("unreachable"));
    };
    s.write_notes = [this](const AppHandle&, AppState&, const std::string&,
                           const std::stop_token&) -> std::expected<Meeting, std::string> {
      ++notes_calls;
      // Keeps whatever transcript is stored and adds "## Notes" with status ready, so a retried
      // notes run keeps the earlier words.
      auto transcript = state->library.read(id)->transcript;
      return store(transcript, "## Notes", "ready");
    };
    return s;
  }

};

// A job that ends well sends its last event after the id left the set, so with notes off
// "transcribed" is seen twice. A failing job sends only "error", and only a failure writes a log
// line.
TEST(ProcessingJob, Table) {
  // A row left transcribing with nothing stored, so each case starting here runs transcribe first.
  const Start fresh{"", "transcribing", ""};
  // Words are already stored, so these jobs never transcribe; they write notes or only settle the
  // status, as their 0 transcribe calls show.
  const Start summarizing{"Hello there.", "summarizing", ""};
  const std::string kFailed = "Whisper couldn't transcribe that recording.";
  const Case cases[] = {
      {"notes off", fresh, false, Transcription::Stores, 1, 0, {"transcribed", "transcribed"}, "transcribed", "", ""},
      {"notes never chosen", fresh, std::nullopt, Transcription::Stores, 1, 0, {"transcribed", "transcribed"},
       "transcribed", "", ""},
      {"notes on", fresh, true, Transcription::Stores, 1, 1, {"transcribed", "summarizing", "ready"}, "ready", "", ""},
      {"a transcript with status recorded is transcribed again", {"Old words.", "recorded", "## Old"}, false,
       Transcription::Stores, 1, 0, {"transcribed", "transcribed"}, "transcribed", "", ""},
      {"the transcription fails", fresh, true, Transcription::Fails, 1, 0, {"error"}, "error", kFailed,
       "Processing failed for {id}: " + kFailed},
      {"a stage throws", fresh, false, Transcription::Throws, 1, 0, {"error"}, "error", "stage blew up",
       "Processing failed for {id}: stage blew up"},
      {"notes retried", summarizing, true, Transcription::Stores, 0, 1, {"summarizing", "summarizing", "ready"}, "ready",
       "", ""},
      {"summarizing with notes off is settled", summarizing, false, Transcription::Stores, 0, 0,
       {"summarizing", "transcribed"}, "transcribed", "", ""},
      {"summarizing with notes stored is settled as ready", {"Hello there.", "summarizing", "## Notes"}, true,
       Transcription::Stores, 0, 0, {"summarizing", "ready"}, "ready", "", ""},
      {"notes on but nothing was said", fresh, true, Transcription::StoresBlank, 1, 0, {"transcribed", "transcribed"},
       "transcribed", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job(c.start, c.notes);
    // The fixture may already have logged lines, so only lines after this count; each case expects
    // none or exactly one.
    const size_t log_before = test::log_lines(job.data).size();
    process_meeting(job.shell, job.id, job.steps(c.transcription));
    EXPECT_EQ(job.transcribe_calls, c.transcribe_calls);
    EXPECT_EQ(job.notes_calls, c.notes_calls);
    EXPECT_EQ(job.statuses, c.events);
    ASSERT_FALSE(job.in_set.empty());
    // Both checks matter: the set must be empty at the end and already empty when the last event
    // went out.
    EXPECT_FALSE(job.in_set.back()) << "the id must leave the set before the last event";
    EXPECT_FALSE(job.state->processing.lock()->contains(job.id));
    EXPECT_EQ(job.row().status, c.status);
    EXPECT_EQ(job.row().error, c.error);
    auto lines = test::log_lines(job.data);
    std::string log = c.log;
    // "{id}" in an expected line stands for the fixture's meeting id; only its first occurrence is
    // replaced.
    if (auto at = log.find("{id}"); at != std::string::npos) log.replace(at, 4, job.id);
    // The offset is cast to a signed type to move the iterator past the lines logged before the
    // job.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(log_before), lines.end()),
              log.empty() ? std::vector<std::string>() : std::vector<std::string>{log});
  }
}

// While each meeting-updated is handled, another thread lists the library. If the job held the
// library lock during the emit, that list could not finish within 10 seconds and the event would
// be recorded as false.
TEST(ProcessingJob, EveryEventIsSentWithTheLibraryFree) {
  struct Case {
    const char* name;
    Transcription transcription;
    std::vector<std::string> events;
  } cases[] = {
      {"notes written", Transcription::Stores, {"transcribed", "summarizing", "ready"}},
      {"the transcription fails", Transcription::Fails, {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job({"", "transcribing", ""}, true);
    // A page that takes its time with each event: meanwhile another command reads the library.
    std::vector<std::pair<std::string, bool>> seen;
    // Kept until the job is done: a reader still waiting for the lock must not be waited for here.
    std::vector<std::future<std::expected<std::vector<Meeting>, std::string>>> readers;
    job.shell->on_emit = [&](const std::string& name, const Json& payload) {
      if (name != "meeting-updated") return;
      // The reader runs on its own thread so the handler waits at most 10 seconds instead of
      // blocking on the lock itself.
      readers.push_back(std::async(std::launch::async, [&] { return job.state->library.list(std::nullopt); }));
      // Answered is true only if the list returned while the job was still inside this emit.
      const bool answered = readers.back().wait_for(10s) == std::future_status::ready;
      seen.emplace_back(payload["status"].get<std::string>(), answered);
    };
    process_meeting(job.shell, job.id, job.steps(c.transcription));
    std::vector<std::pair<std::string, bool>> free;
    for (const auto& status : c.events) free.emplace_back(status, true);
    EXPECT_EQ(seen, free);
  }
}

// A stop requested while transcribe runs must reach the stage's stop_token. The job then ends
// quietly with no notes, event or log line, and the id still leaves the set, whether the stage
// stored its words or failed.
TEST(ProcessingJob, AJobAskedToStopEndsWithoutStatusEventOrLogLine) {
  for (const Transcription how : {Transcription::Stores, Transcription::Fails}) {
    SCOPED_TRACE(how == Transcription::Stores ? "the stage ends well" : "the stage fails");
    Job job({"", "transcribing", ""}, true);
    ProcessingSteps steps = job.steps(how);
    bool stage_saw_it = false;
    // As a deletion of the meeting does while the stage runs.
    steps.transcribe = [&, inner = steps.transcribe](const AppHandle& app, AppState& state, const std::string& id,
                                                     const std::stop_token& stop) {
      // stop_all on the processing set for this id reaches the token this stage was given, which
      // the next line checks before the inner stage runs.
      MeetingWatch(state.processing, id).stop_all();
      stage_saw_it = stop.stop_requested();
      return inner(app, state, id, stop);
    };
    const size_t log_before = test::log_lines(job.data).size();
    process_meeting(job.shell, job.id, steps);
    EXPECT_TRUE(stage_saw_it);
    EXPECT_EQ(job.notes_calls, 0);
    EXPECT_TRUE(job.statuses.empty());
    EXPECT_EQ(test::log_lines(job.data).size(), log_before);
    EXPECT_FALSE(job.state->processing.lock()->contains(job.id));
  }
}

// A deleted row or a broken library lock stops the job before any stage runs. It sends no event at
// all, not even "error", and logs exactly one line with the message. The id leaves the set unless
// the processing lock is broken too.
TEST(ProcessingJob, AMeetingGoneOrALockBrokenEndsWithOneLogLineAndNoEvent) {
  struct Case {
    const char* name;
    bool delete_row, break_library, break_processing;
    std::string error;
    bool left_in_set;
  } cases[] = {
      {"row deleted", true, false, false, "That meeting is no longer on this PC.", false},
      {"library lock broken", false, true, false, "Library lock failed.", false},
      {"processing lock broken too", false, true, true, "Library lock failed.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job({"", "transcribing", ""}, false);
    // Deleted through the library before the job starts, so the job's first read finds no row.
    if (c.delete_row) {
      ASSERT_TRUE(delete_meeting(job.state->library, job.data, job.id));
    }
    if (c.break_library) job.state->library.mark_broken();
    // With the processing set broken as well, the job can't take the id out, so it stays.
    if (c.break_processing) job.state->processing.mark_broken();
    const size_t log_before = test::log_lines(job.data).size();
    process_meeting(job.shell, job.id, job.steps(Transcription::Stores));
    EXPECT_EQ(job.transcribe_calls, 0);
    EXPECT_TRUE(job.shell->events().empty());
    auto lines = test::log_lines(job.data);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(log_before), lines.end()),
              std::vector<std::string>{"Processing failed for " + job.id + ": " + c.error});
    EXPECT_EQ(job.state->processing.lock()->contains(job.id), c.left_in_set);
  }
}

// The place its request kept goes on every road of the job, also when the processing lock was
// found broken meanwhile (the id then stays, as the job leaves the set alone): kept, it would hold
// every later transcription back for good.
TEST(ProcessingJob, UnderABrokenProcessingLockNoPlaceIsLeftBehind) {
  struct Case {
    const char* name;
    bool row_gone;  // the job ends before it transcribes
  } cases[] = {{"the job transcribes at its place", false}, {"the job ends before it transcribes", true}};
  // The place must be freed both when the job transcribes and when it ends before transcribing, or
  // a later run would wait on it for good.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job({"", "transcribing", ""}, false);
    TranscriptionTurns& turns = job.state->transcription_turns;
    turns.replace_readings(test::cores_only(4));  // one at a time
    // Admitted as start_processing admits a job that transcribes.
    TranscriptionTurns::Place place = turns.keep_place();
    (void)job.state->processing.lock()->erase(job.id);
    job.state->processing.lock()->insert(job.id, std::move(place));
    // Broken only after the set is filled, so the entry and its place exist but the job can no
    // longer change the set.
    job.state->processing.mark_broken();
    if (c.row_gone) {
      ASSERT_TRUE(delete_meeting(job.state->library, job.data, job.id));
    }

    // The program's transcription takes its turn at the place the job kept.
    std::stop_source give_up;
    ProcessingSteps steps = job.steps(Transcription::Stores);
    steps.transcribe = [&, inner = steps.transcribe](const AppHandle& app, AppState& state, const std::string& id,
                                                     const std::stop_token& stop) -> std::expected<Meeting, std::string> {
      // Waits for a turn at the place looked up for this id; give_up lets the test end a wait that
      // would otherwise never return.
      auto turn = state.transcription_turns.take(give_up.get_token(), 1, take_transcription_place(state, id));
      if (!turn) return std::unexpected(std::string("no turn"));
      return inner(app, state, id, stop);
    };
    // The job runs on its own thread so a job stuck behind its own place shows up as a timeout
    // here instead of hanging the test.
    auto job_ended = std::async(std::launch::async, [&] { process_meeting(job.shell, job.id, steps); });
    const bool ended = job_ended.wait_for(10s) == std::future_status::ready;
    // Stop is requested whatever happened, so a stuck take returns and the future's destructor
    // doesn't wait forever.
    give_up.request_stop();
    ASSERT_TRUE(ended) << "the job waits behind its own place";
    EXPECT_EQ(job.transcribe_calls, c.row_gone ? 0 : 1);
    // No places remain even in the row-gone case, where the kept place was never used for a
    // transcription.
    EXPECT_EQ(turns.places(), 0u);
    EXPECT_TRUE(test::a_later_run_gets_a_turn(turns)) << "a place was left behind";
    // The broken set still holds the id, since the job leaves the set alone; only the place was
    // released.
    EXPECT_TRUE(job.state->processing.lock()->contains(job.id));
  }
}

}  // namespace
}  // namespace qv
