#pragma once
// Names of new WAV files in the recordings folder, for recording and import alike. Two files
// started in the same second must never share a path: the second would replace the first
// meeting's audio, and deleting one meeting would delete the other's file.
#include <chrono>
#include <filesystem>
#include <functional>

namespace qv {

// "%Y-%m-%d-%H%M%S" of the local time, then "-2", "-3", ... while a file of that name exists or
// the name was already handed out in this run; ".wav". Process-wide and thread-safe.
std::filesystem::path next_recording_path(const std::filesystem::path& recordings_dir);

// The same with the clock given, for tests.
std::filesystem::path next_recording_path(const std::filesystem::path& recordings_dir,
                                          std::chrono::system_clock::time_point now);

}  // namespace qv
