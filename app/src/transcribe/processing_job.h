#pragma once
// The processing job: the body of a meeting's processing thread. It transcribes the meeting when
// that is still needed, writes its notes when they are switched on, reports every stage through
// the stored status and `meeting-updated`, and records a failure in the meeting and the log. It
// ends by taking its id out of the `processing` set, before the last event, so a request the page
// sends on that event finds the meeting free.
//
// Deleting the meeting raises the stop request its entry in the set shares with every run of the
// meeting, once the row is gone: the stages end the programs working for it, and the job ends
// quietly, with no status, event or log line for a meeting that is gone.
//
// Locks: the library lock only around row access, never while emitting or reading the settings;
// the processing lock only to take the stop request, the place in the line of turns and for that
// removal; never both at once.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "app_state.h"
#include "core/meetings.h"
#include "platform/shell.h"

namespace qv {

// One stage of the job on one meeting, watching the job's stop request; the stored meeting, or
// the error text.
using MeetingStep = std::function<std::expected<Meeting, std::string>(const AppHandle&, AppState&, const std::string&,
                                                                      const std::stop_token&)>;

// The two stages, filled by the command layer (which knows the speaker tools installer) and by
// tests.
struct ProcessingSteps {
  MeetingStep transcribe;   // transcribe_meeting
  MeetingStep write_notes;  // write_meeting_notes
};

// Runs the whole job on the calling thread. Nothing escapes: an exception becomes the job's
// failure with its text, and still takes the id out of the set.
void process_meeting(const AppHandle& app, const std::string& meeting_id, const ProcessingSteps& steps) noexcept;

// Takes the processing lock and removes `meeting_id`; a broken lock keeps the id. A place in the
// line of turns that the job still kept goes in both cases.
void unmark_processing(AppState& state, const std::string& meeting_id);

// The place in the line of turns that start_processing kept for the meeting's job, taken out of
// the set, under a lock found broken too (an empty one when it kept none). Handed over once the
// processing lock is let go, so letting it go takes the turns' lock under nothing.
TranscriptionTurns::Place take_transcription_place(AppState& state, const std::string& meeting_id);

// The status a "summarizing" meeting takes when no notes are going to be written for it, so it
// never shows "summarizing" for good: "ready" when it holds notes, else "transcribed".
std::string settled_status(const Meeting& meeting);

}  // namespace qv
