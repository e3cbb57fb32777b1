#pragma once
// Names of new WAV files in the recordings folder, for recording and import alike. Two files
// started in the same second must never share a path: the second would replace the first
// meeting's audio, and deleting one meeting would delete the other's file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/claimed_names.h"
#include "common/clock.h"

namespace qv {

// "%Y-%m-%d-%H%M%S" of the local time, then "-2", "-3", ... while a file of that name exists or
// the name was already handed out from `handed_out` in this run; ".wav", at `clock`'s time. The name
// stays held there for good. Thread-safe.
std::filesystem::path next_recording_path(ClaimedNames& handed_out, const std::filesystem::path& recordings_dir,
                                          Clock& clock = real_clock());

// The same at the time given.
std::filesystem::path next_recording_path(ClaimedNames& handed_out, const std::filesystem::path& recordings_dir,
                                          std::chrono::system_clock::time_point now);

// When a recording began, read back from a name that next_recording_path gives
// ("%Y-%m-%d-%H%M%S", maybe "-N", then ".wav") in local time, as milliseconds since the Unix
// epoch; nullopt for every other name, and for a time that no clock ever shows.
std::optional<int64_t> recording_started_ms(std::string_view file_name);

// Where an import writes until its file is complete: beside `destination`, under a name no
// recording has ("quenlivar-import-" and the destination's name; it keeps ".wav", which FFmpeg
// reads its output format from). Only the finished file is renamed to `destination`, so an import
// cut short never looks like a recording.
std::filesystem::path import_temp_path(const std::filesystem::path& destination);
bool is_import_temp_name(std::string_view file_name);

// What a deletion turns a meeting's recording into (or creates, when the meeting has none here)
// before its row goes: "quenlivar-deleted-" and the meeting's id, in `recordings_dir`. From it
// the next start finishes a deletion that a crash cut short. nullopt for an id that cannot be part
// of a file name, or that makes a name longer than a file name can be (238 bytes or more).
std::optional<std::filesystem::path> deletion_path(const std::filesystem::path& recordings_dir,
                                                   const std::string& meeting_id);
// The meeting id of such a name; nullopt for every other name.
std::optional<std::string> deleted_meeting_id(std::string_view file_name);

}  // namespace qv
