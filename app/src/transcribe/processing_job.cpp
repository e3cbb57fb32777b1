#include "transcribe/processing_job.h"

#include <exception>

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

Outcome run_job(const AppHandle& app, AppState& state, const std::string& id, const ProcessingSteps& steps) {
  const bool notes_wanted = load_settings(state.data_dir).summaries == true;
  auto read = state.library.read(id);
  if (!read) return read;
  Meeting meeting = std::move(*read);
  if (next_step(meeting, notes_wanted, Transcript::as_stored) == NextStep::transcribe) {
    auto transcribed = steps.transcribe(app, state, id);
    if (!transcribed) return transcribed;
    meeting = std::move(*transcribed);
  }
  emit_meeting_updated(app, meeting);

  switch (next_step(meeting, notes_wanted, Transcript::done)) {
    case NextStep::write_notes: break;
    case NextStep::settle: return settle(state, id, meeting);
    case NextStep::transcribe:
    case NextStep::nothing: return meeting;
  }
  auto marked = state.library.in_one_hold([&](MeetingRows& rows) -> std::expected<void, std::string> {
    if (auto written = rows.write_status(id, "summarizing", ""); !written) return written;
    // Sent while the lock is held, as the last word on this row before the notes start.
    if (auto again = rows.read(id)) emit_meeting_updated(app, *again);
    return {};
  });
  if (!marked) return failed(marked.error());
  return steps.write_notes(app, state, id);
}

Outcome guarded_run(const AppHandle& app, AppState& state, const std::string& id, const ProcessingSteps& steps) {
  try {
    return run_job(app, state, id, steps);
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("Processing stopped unexpectedly.");
  }
}

void report_failure(const AppHandle& app, AppState& state, const std::string& id, const std::string& error) {
  append_log(state.data_dir, "Processing failed for " + id + ": " + error);
  // The row as it now stands goes to the page even when the status could not be written.
  (void)state.library.in_one_hold([&](MeetingRows& rows) -> std::expected<void, std::string> {
    (void)rows.write_status(id, "error", error);
    if (auto meeting = rows.read(id)) emit_meeting_updated(app, *meeting);
    return {};
  });
}

}  // namespace

void unmark_processing(AppState& state, const std::string& meeting_id) {
  auto processing = state.processing.lock();
  if (!processing.broken()) processing->erase(meeting_id);
}

std::string settled_status(const Meeting& meeting) { return is_blank(meeting.summary_md) ? "transcribed" : "ready"; }

void process_meeting(const AppHandle& app, const std::string& meeting_id, const ProcessingSteps& steps) noexcept {
  AppState* state = app ? app->state() : nullptr;
  if (!state) return;
  Outcome outcome = guarded_run(app, *state, meeting_id, steps);
  try {
    unmark_processing(*state, meeting_id);
  } catch (...) {
    // Only an allocation can fail here; the id then stays, as with a broken lock.
  }
  try {
    if (outcome) emit_meeting_updated(app, *outcome);
    else report_failure(app, *state, meeting_id, outcome.error());
  } catch (...) {
    // The failure could not be recorded; the thread still ends cleanly.
  }
}

}  // namespace qv
