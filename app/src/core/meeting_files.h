#pragma once
// A meeting's files in the data folder: its recording and the Markdown copy of its transcript.
#include <expected>
#include <filesystem>
#include <string>

#include "core/meeting_library.h"

namespace qv {

// Deletes the row, then the recording and the transcript copy when they lie inside the data folder.
std::expected<void, std::string> delete_meeting(Library& library, const std::filesystem::path& data_dir,
                                                const std::string& id);

// Deletes `file` only when its canonical path lies inside the canonical data folder; ignores failures.
void remove_inside_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& file);

}  // namespace qv
