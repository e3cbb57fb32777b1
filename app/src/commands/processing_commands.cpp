#include "commands/processing_commands.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "common/io_error.h"
#include "core/meeting_files.h"
#include "core/meeting_events.h"
#include "core/settings.h"
#include "notes/meeting_notes.h"
#include "runtime/speaker_tools.h"
#include "transcribe/next_step.h"

namespace qv {

namespace {

constexpr const char* kProcessingLockFailed = "Processing lock failed.";
// A kernel thread name holds 15 bytes besides its terminating zero.
constexpr size_t kKernelThreadNameBytes = 15;

}  // namespace

TranscribeOptions transcribe_options() {
  TranscribeOptions options;
  // The installer takes its own lock, so a transcription and the Settings view never install at once.
  options.speakers = local_speaker_tools(
      [](const AppHandle& app, const std::filesystem::path& data) { return ensure_speaker_tools(app, data); });
  return options;
}

ProcessingSteps processing_steps() {
  ProcessingSteps steps;
  steps.transcribe = [](const AppHandle& app, AppState& state, const std::string& id, const std::stop_token& stop) {
    TranscribeOptions options = transcribe_options();
    options.stop = stop;
    return transcribe_meeting(app, state, id, options, take_transcription_place(state, id));
  };
  steps.write_notes = [](const AppHandle& app, AppState& state, const std::string& id, const std::stop_token& stop) {
    GenerateBounds bounds;
    bounds.stop = stop;
    return write_meeting_notes(app, state, id, bounds);
  };
  return steps;
}

void run_processing_job(const AppHandle& app, const std::string& meeting_id,
                        const std::function<ProcessingSteps()>& steps) noexcept {
  try {
    process_meeting(app, meeting_id, steps());
  } catch (...) {
    // Building the steps failed (out of memory) and the job never began: the meeting still
    // leaves the set, and its place the line, or it could not be started again and every later
    // transcription would wait behind it. An exception leaving a thread would end the program.
    try {
      if (AppState* state = app ? app->state() : nullptr) unmark_processing(*state, meeting_id);
    } catch (...) {
    }
  }
}

void processing_thread_main(AppHandle app, std::string meeting_id) noexcept {
  run_processing_job(app, meeting_id, processing_steps);
}

std::expected<std::thread, std::string> spawn_processing_thread(const std::string& name, AppHandle app,
                                                                std::string meeting_id, ProcessingBody body) {
  try {
    std::string kernel_name = name.substr(0, kKernelThreadNameBytes);
    return std::thread([kernel_name = std::move(kernel_name), app = std::move(app), id = std::move(meeting_id),
                        body = std::move(body)]() mutable noexcept {
      // Only a name for tools that list threads: a refusal changes nothing.
      (void)::pthread_setname_np(::pthread_self(), kernel_name.c_str());
      try {
        body(std::move(app), std::move(id));
      } catch (...) {
        // The body records its own failures; nothing may end the program from here.
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(io_error_text(e.code()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Meeting, std::string> start_processing(const AppHandle& app, AppState& state,
                                                     const std::string& meeting_id, bool force,
                                                     const ProcessingSpawner& spawn, TranscriptionTurns::Place place) {
  // The job finds the set through the handle: with one that reaches another state, or none, it
  // could never take the meeting out again.
  if (!app || app->state() != &state) return std::unexpected(not_set_up_text("start processing"));
  const bool notes_wanted = load_settings(state.data_dir).summaries == true;
  auto read = state.library.read(meeting_id);
  if (!read) return read;
  Meeting meeting = std::move(*read);

  std::string status;
  // Nothing to process, but a "summarizing" that nothing will ever move on: settle it now.
  bool settle = false;
  {
    // The test and the insertion under one holding: of two calls exactly one admits the meeting.
    auto processing = state.processing.lock();
    if (processing.broken()) return std::unexpected(std::string(kProcessingLockFailed));
    if (processing->contains(meeting_id)) return meeting;
    // A "transcribing" outside the set was left by a run that ended with an earlier run of the
    // program, and nothing else would ever move it on. Its stored text stays until the new run
    // replaces it.
    switch (next_step(meeting, notes_wanted, force ? Transcript::again : Transcript::as_stored)) {
      case NextStep::transcribe: status = "transcribing"; break;
      case NextStep::write_notes: status = "summarizing"; break;
      case NextStep::settle:
        status = settled_status(meeting);
        settle = true;
        break;
      case NextStep::nothing: return meeting;
    }
    // Only a job that transcribes waits for a turn; any other lets its place go when this returns,
    // after the lock.
    if (status == "transcribing") processing->insert(meeting_id, std::move(place));
    else processing->insert(meeting_id);
  }

  auto marked = state.library.set_status(meeting_id, status);
  if (!marked || settle) unmark_processing(state, meeting_id);
  if (!marked) return marked;
  emit_meeting_updated(app, *marked);
  if (settle) return marked;

  auto thread = spawn ? spawn("quenlivar-" + meeting_id, app, meeting_id)
                      : spawn_processing_thread("quenlivar-" + meeting_id, app, meeting_id);
  if (!thread) {
    // The status and the event stay; the page's next request starts the meeting again.
    unmark_processing(state, meeting_id);
    return std::unexpected("Couldn't start processing: " + thread.error());
  }
  thread->detach();
  return marked;
}

std::expected<void, std::string> delete_meeting_and_stop(AppState& state, const std::string& meeting_id) {
  // Watched from the start, so a run that begins meanwhile shares the stop request. It is raised
  // with the row's removal, under the same hold: a run that finds the row gone finds itself
  // stopped and goes quietly, and a deletion refused before its row goes stops nothing.
  MeetingWatch watch(state.processing, meeting_id);
  return delete_meeting(state.library, state.data_dir, meeting_id, [&watch] { watch.stop_all(); });
}

std::expected<Meeting, std::string> transcribe_file(const AppHandle& app, AppState& state,
                                                    const std::string& meeting_id, TranscriptionTurns::Place place) {
  MeetingWatch watch(state.processing, meeting_id);
  TranscribeOptions options = transcribe_options();
  options.stop = watch.token();
  return transcribe_meeting(app, state, meeting_id, options, std::move(place));
}

std::expected<Meeting, std::string> summarize_meeting(const AppHandle& app, AppState& state,
                                                      const std::string& meeting_id) {
  MeetingWatch watch(state.processing, meeting_id);
  GenerateBounds bounds;
  bounds.stop = watch.token();
  return write_meeting_notes(app, state, meeting_id, bounds);
}

}  // namespace qv
