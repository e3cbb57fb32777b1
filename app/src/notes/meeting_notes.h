#pragma once
// The notes of one meeting, written by the local model from its transcript and stored with the
// status "ready". Called by the processing job and by the `summarize_meeting` command, on the
// caller's thread. The library lock is held only around row access, never across a request to the
// engine, the Markdown copy or an emission.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app_state.h"
#include "core/meetings.h"
#include "core/settings.h"
#include "notes/engine_client.h"
#include "platform/shell.h"

namespace qv {

inline constexpr const char* kNotesOff = "notes_off";  // the bare word; the page translates it
inline constexpr const char* kTranscribeFirst = "Transcribe the meeting before writing notes.";

// How the notes read the settings of a data folder: load_settings, or a test's stand-in.
using SettingsReader = std::function<Settings(const std::filesystem::path& data_dir)>;

// Emits `summary-status` before each part of a long transcript, `summary-token` for each streamed
// piece of the single or merge answer, and one closing `summary-token` {"done": true, "token": ""}
// once the notes are stored. Emits no `meeting-updated`: its callers do. With notes off it answers
// "notes_off" and writes nothing; a failed generation leaves the status "error" with its text.
// Every request to the engine ends at `bounds`. The settings are read through `read_settings`
// before the library lock is taken.
std::expected<Meeting, std::string> write_meeting_notes(const AppHandle& app, AppState& state,
                                                        const std::string& meeting_id,
                                                        const GenerateBounds& bounds = {},
                                                        const SettingsReader& read_settings = load_settings);

// Marks the meeting failed with `message` (a broken lock or a failed write is ignored) and hands
// the message back as the error to return.
std::unexpected<std::string> fail_notes(AppState& state, const std::string& meeting_id, const std::string& message);

}  // namespace qv
