#pragma once
// What a write cut short by a crash leaves in the data folder: the partial file of a transcript
// copy or of settings.json (replace_file_whole), or an import's temporary recording. Start-up
// removes them, except those a living process still writes: another Quenlivar on the same folder.
#include <filesystem>
#include <string_view>

namespace qv {

// The partial files of the transcript copies and of settings.json. One log line per file.
void remove_unfinished_writes(const std::filesystem::path& data_dir);

// Removes `path` unless a living process holds it (claim_unwritten), and logs "Removed unfinished
// {what} {path}", why it couldn't, or that it was left alone.
void remove_leftover(const std::filesystem::path& data_dir, const std::filesystem::path& path, std::string_view what);

// The log line for a file that start-up leaves to the living process that holds it.
void log_left_alone(const std::filesystem::path& data_dir, const std::filesystem::path& path);

}  // namespace qv
