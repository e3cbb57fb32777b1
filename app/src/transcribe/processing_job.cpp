#include "transcribe/processing_job.h"

#include <exception>
#include <optional>

#include "common/text.h"
#include "core/log.h"
#include "core/meeting_events.h"
#include "core/settings.h"
#include "transcribe/next_step.h"

namespace qv {

namespace {

using Outcome = std::expected<Meeting, std::string>;

Outcome failed(std::string text) { return std::unexpected(std::move(text)); }

// Nothing writes notes for this meeting: a "summarizing" left behind is settled under the lock.
Outcome settle(AppState& state, const std::string& id, const Meeting& meeting) {
  return state.library.set_status(id, settled_status(meeting));
}

// Writes "summarizing" and reads the row back under one hold; the row is nullopt when it can't be
// read, which the notes then meet themselves.
std::expected<std::optional<Meeting>, std::string> mark_summarizing(AppState& state, const std::string& id) {
  return state.library.in_one_hold([&](MeetingRows& rows) -> std::expected<std::optional<Meeting>, std::string> {
    if (auto written = rows.write_status(id, "summarizing", ""); !written) return std::unexpected(written.error());
    auto again = rows.read(id);
    return again ? std::optional(std::move(*again)) : std::nullopt;
  });
}

Outcome run_job(const AppHandle& app, AppState& state, const std::string& id, const ProcessingSteps& steps,
                const std::stop_token& stop) {
  const bool notes_wanted = load_settings(state.data_dir).summaries == true;
  auto read = state.library.read(id);
  if (!read) return read;
  Meeting meeting = std::move(*read);
  if (next_step(meeting, notes_wanted, Transcript::as_stored) == NextStep::transcribe) {
    auto transcribed = steps.transcribe(app, state, id, stop);
    if (!transcribed) return transcribed;
    meeting = std::move(*transcribed);
  }
  // A place the transcription did not use goes now, not when the notes are done: the meetings
  // asked for after this one would wait for it all that time.
  take_transcription_place(state, id);
  // Deleted meanwhile: nothing more is done for it.
  if (stop.stop_requested()) return meeting;
  emit_meeting_updated(app, meeting);

  switch (next_step(meeting, notes_wanted, Transcript::done)) {
    case NextStep::write_notes: break;
    case NextStep::settle: return settle(state, id, meeting);
    case NextStep::transcribe:
    case NextStep::nothing: return meeting;
  }
  auto marked = mark_summarizing(state, id);
  if (!marked) return failed(marked.error());
  // Sent once the lock is free: a page that is slow to take it holds up no one else. A deleted
  // meeting is never announced: the page would list it again.
  if (*marked && !stop.stop_requested()) emit_meeting_updated(app, **marked);
  return steps.write_notes(app, state, id, stop);
}

Outcome guarded_run(const AppHandle& app, AppState& state, const std::string& id, const ProcessingSteps& steps,
                    const std::stop_token& stop) {
  try {
    return run_job(app, state, id, steps, stop);
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("Processing stopped unexpectedly.");
  }
}

void report_failure(const AppHandle& app, AppState& state, const std::string& id, const std::string& error) {
  append_log(state.data_dir, "Processing failed for " + id + ": " + error);
  // The row as it now stands goes to the page even when the status could not be written.
  auto row = state.library.in_one_hold([&](MeetingRows& rows) {
    (void)rows.write_status(id, "error", error);
    return rows.read(id);
  });
  if (row) emit_meeting_updated(app, *row);
}

// The stop request of this meeting's job; one that never stops when the lock is broken.
std::stop_token job_stop_token(AppState& state, const std::string& id) {
  auto processing = state.processing.lock();
  return processing.broken() ? std::stop_token() : processing->stop_token(id);
}

}  // namespace

void unmark_processing(AppState& state, const std::string& meeting_id) {
  // Given up once the processing lock is let go: it is declared first, so it goes last.
  TranscriptionTurns::Place place;
  auto processing = state.processing.lock();
  // Under a lock found broken the id stays, but the place goes all the same: kept, it would hold
  // every later transcription back for good.
  place = processing.broken() ? processing->take_place(meeting_id) : processing->erase(meeting_id);
}

TranscriptionTurns::Place take_transcription_place(AppState& state, const std::string& meeting_id) {
  // Under a lock found broken too: the job that was admitted must wait at its own place, not
  // behind it.
  return state.processing.lock()->take_place(meeting_id);
}

std::string settled_status(const Meeting& meeting) { return is_blank(meeting.summary_md) ? "transcribed" : "ready"; }

void process_meeting(const AppHandle& app, const std::string& meeting_id, const ProcessingSteps& steps) noexcept {
  AppState* state = app ? app->state() : nullptr;
  // No set to leave: start_processing starts no job whose handle reaches no state, or another.
  if (!state) return;
  std::stop_token stop;
  try {
    stop = job_stop_token(*state, meeting_id);
  } catch (...) {
    // The lock itself failed; the job runs on without a stop request, as with a broken lock.
  }
  Outcome outcome = guarded_run(app, *state, meeting_id, steps, stop);
  try {
    unmark_processing(*state, meeting_id);
  } catch (...) {
    // Nothing here allocates or throws; were the lock itself to fail, the id would stay.
  }
  // The meeting was deleted: there is no row left to mark, and the page has let it go.
  if (stop.stop_requested()) return;
  try {
    if (outcome) emit_meeting_updated(app, *outcome);
    else report_failure(app, *state, meeting_id, outcome.error());
  } catch (...) {
    // The failure could not be recorded; the thread still ends cleanly.
  }
}

}  // namespace qv
