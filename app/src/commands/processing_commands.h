#pragma once
// The commands that start a meeting's processing: `start_processing` admits the meeting into the
// `processing` set, marks its status, tells the page and hands the job to a thread of its own;
// `transcribe_file` runs the transcription on the command's own thread. Here the job's stages are
// bound to the program's real steps.
//
// Locks: the library lock and the processing lock are taken one after the other, never together,
// and neither is held while emitting or starting the thread.
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "app_state.h"
#include "core/meetings.h"
#include "platform/shell.h"
#include "transcribe/meeting_transcription.h"
#include "transcribe/processing_job.h"

namespace qv {

// The stages of the program's processing job and the transcription's speaker tools.
ProcessingSteps processing_steps();
TranscribeOptions transcribe_options();

// What a processing thread runs: process_meeting with the program's steps.
using ProcessingBody = std::function<void(AppHandle app, std::string meeting_id)>;
void processing_thread_main(AppHandle app, std::string meeting_id) noexcept;
// The same with the steps that `steps` builds. Whatever building them throws, the meeting leaves
// the `processing` set and gives its place in the line of turns up.
void run_processing_job(const AppHandle& app, const std::string& meeting_id,
                        const std::function<ProcessingSteps()>& steps) noexcept;

// Starts a thread that owns `app` and `meeting_id` and runs `body` on them. The kernel keeps 15
// bytes of a thread name, so it gets the first 15 of `name` ("quenlivar-" and five characters of
// the id); naming is best effort and never fails the start. Error: the system's text when no
// thread can be created.
std::expected<std::thread, std::string> spawn_processing_thread(const std::string& name, AppHandle app,
                                                                std::string meeting_id,
                                                                ProcessingBody body = processing_thread_main);

using ProcessingSpawner =
    std::function<std::expected<std::thread, std::string>(const std::string& name, AppHandle app, std::string id)>;

// The meeting as it now stands. Answers it unchanged (no event, no thread) while it is being
// processed, forced or not (a job whose program hangs ends at the run's time bound, and the
// meeting can be started again then), or when it has a transcript and needs no notes; a meeting
// left "summarizing" in that case is settled instead (status, event, no thread). Otherwise writes
// "transcribing" (forced, no transcript, or left "transcribing" by a run that no thread of this
// program holds) or "summarizing", emits `meeting-updated` and starts the thread. A job that
// transcribes waits for its turn at `place`, the place its request kept in the line on arrival;
// every other way out gives the place up. Refused with "Couldn't start processing: the program is
// not set up." when `app` does not reach `state`: the job would not find its meeting in the set.
std::expected<Meeting, std::string> start_processing(const AppHandle& app, AppState& state,
                                                     const std::string& meeting_id, bool force,
                                                     const ProcessingSpawner& spawn = {},
                                                     TranscriptionTurns::Place place = {});

// The body of `delete_meeting`: deletes the row and the meeting's files, and once the row is gone
// asks every run working for the meeting (its processing job, a `transcribe_file` or
// `summarize_meeting`) to stop: they end the programs working for it and go quietly. A deletion
// refused before its row goes leaves them running.
std::expected<void, std::string> delete_meeting_and_stop(AppState& state, const std::string& meeting_id);

// The transcription on the caller's thread, answered as it comes; no `processing` check and no
// `meeting-updated`. It waits for its turn at `place`, kept when the request arrived. Deleting
// the meeting ends it.
std::expected<Meeting, std::string> transcribe_file(const AppHandle& app, AppState& state,
                                                    const std::string& meeting_id,
                                                    TranscriptionTurns::Place place = {});

// The body of `summarize_meeting`, the Meeting view's notes: write_meeting_notes on the caller's
// thread, answered as it comes. Deleting the meeting ends it.
std::expected<Meeting, std::string> summarize_meeting(const AppHandle& app, AppState& state,
                                                      const std::string& meeting_id);

}  // namespace qv
