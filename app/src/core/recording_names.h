#pragma once
// Names of new WAV files in the recordings folder, for recording and import alike. Two files
// started in the same second must never share a path: the second would replace the first
// meeting's audio, and deleting one meeting would delete the other's file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qv {

// "%Y-%m-%d-%H%M%S" of the local time, then "-2", "-3", ... while a file of that name exists or
// the name was already handed out in this run; ".wav". Process-wide and thread-safe.
std::filesystem::path next_recording_path(const std::filesystem::path& recordings_dir);

// The same with the clock given, for tests.
std::filesystem::path next_recording_path(const std::filesystem::path& recordings_dir,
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

}  // namespace qv
