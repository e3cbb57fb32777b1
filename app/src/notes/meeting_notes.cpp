#include "notes/meeting_notes.h"

#include "common/text.h"
#include "core/meeting_files.h"
#include "core/settings.h"
#include "notes/engine_client.h"
#include "notes/notes_events.h"
#include "notes/notes_prompts.h"

namespace qv {
namespace {

struct NotesJob {
  std::string transcript;
  std::string language;
  std::string model;
};

// The settings, then under the first hold of the lock the meeting and "summarizing".
std::expected<NotesJob, std::string> begin_notes(AppState& state, const std::string& id,
                                                const SettingsReader& read_settings) {
  // Read before the lock is taken: a file that is slow to read holds up no library command.
  const Settings settings = read_settings(state.data_dir);
  return state.library.in_one_hold([&](MeetingRows& rows) -> std::expected<NotesJob, std::string> {
    auto meeting = rows.read(id);
    if (!meeting) return std::unexpected(meeting.error());
    if (is_blank(meeting->transcript)) return std::unexpected(std::string(kTranscribeFirst));
    // Looked at before the status is written: with notes off nothing would ever move the meeting
    // out of "summarizing" again.
    if (settings.summaries != true) return std::unexpected(std::string(kNotesOff));
    if (auto marked = rows.write_status(id, "summarizing", ""); !marked) return std::unexpected(marked.error());
    return NotesJob{std::move(meeting->transcript), std::move(meeting->language), settings.llm_model};
  });
}

// The notes as the model writes them, untrimmed: one streamed request, or one quiet request per
// part and a streamed merge of their answers.
std::expected<std::string, std::string> generate_notes(const AppHandle& app, const EngineAddress& address,
                                                       const std::string& id, const NotesJob& job,
                                                       const GenerateBounds& bounds) {
  const std::vector<std::string> parts = chunk_transcript(job.transcript);
  const std::string system(notes_system_prompt(job.language));
  if (parts.size() == 1) return generate_streaming(address, job.model, system, parts.front(), app, id, bounds);

  const std::string n = std::to_string(parts.size());
  std::string merge_prompt(merge_instruction(job.language));
  size_t partial_bytes = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string index = std::to_string(i + 1);
    emit_summary_status(app, id, "Summarizing part " + index + " of " + n + ".");
    auto partial = generate_text(address, job.model, system,
                                 "This is part " + index + " of " + n + " of one meeting.\n\n" + parts[i], {}, bounds);
    if (!partial) return partial;
    // The partial notes together are bounded as one answer is.
    if ((partial_bytes += partial->size()) > kMaxNotesBytes) return std::unexpected(std::string(kNotesTooLongText));
    merge_prompt += i == 0 ? "\n\n" : "\n\n---\n\n";
    merge_prompt += *partial;  // joined untrimmed
  }
  return generate_streaming(address, job.model, system, merge_prompt, app, id, bounds);
}

// Stores the trimmed notes with the transcript and segments as they are now: either may have
// changed while the model was writing.
std::expected<Meeting, std::string> store_notes(AppState& state, const std::string& id, std::string_view notes) {
  return state.library.in_one_hold([&](MeetingRows& rows) -> std::expected<Meeting, std::string> {
    auto now = rows.read(id);
    if (!now) return now;
    auto stored = rows.store_text(id, now->transcript, now->segments, std::string(trim_ws(notes)), "ready");
    if (!stored) return std::unexpected(stored.error());
    return rows.read(id);
  });
}

}  // namespace

std::unexpected<std::string> fail_notes(AppState& state, const std::string& meeting_id, const std::string& message) {
  (void)state.library.write_status(meeting_id, "error", message);
  return std::unexpected(message);
}

std::expected<Meeting, std::string> write_meeting_notes(const AppHandle& app, AppState& state,
                                                        const std::string& meeting_id, const GenerateBounds& bounds,
                                                        const SettingsReader& read_settings) {
  try {
    auto job = begin_notes(state, meeting_id, read_settings);
    if (!job) return std::unexpected(job.error());
    auto notes = generate_notes(app, state.engine_address, meeting_id, *job, bounds);
    if (!notes) return fail_notes(state, meeting_id, notes.error());
    auto meeting = store_notes(state, meeting_id, *notes);
    if (!meeting) return meeting;
    (void)write_copy_unless_deleted(state.library, state.data_dir, *meeting);
    emit_summary_token(app, meeting_id, "", true);
    return meeting;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qv
