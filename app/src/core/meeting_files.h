#pragma once
// A meeting's files in the data folder: its recording and the Markdown copy of its transcript.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/meeting_library.h"

namespace qv {

// The steps of a deletion after which a kill leaves the most behind.
enum class DeletionStep { marked, row_removed, copy_removed };

struct DeleteOptions {
  // Asked after each step; true stops the deletion there as a killed program would stop, for
  // tests of what the next start makes of it.
  std::function<bool(DeletionStep)> stop_after;
};

// Deletes the meeting so that it stays deleted whatever moment a crash cuts this short: first its
// recording becomes its deletion mark (deletion_path; an empty mark when it has no recording here),
// which the next start finishes from (finish_deletion); then the row, the transcript copy and the
// mark go. Files are removed only when they lie inside the data folder.
std::expected<void, std::string> delete_meeting(Library& library, const std::filesystem::path& data_dir,
                                                const std::string& id, const DeleteOptions& options = {});

// Start-up, holding the deletion mark `mark` of meeting `id` (claim_unwritten): removes what a
// deletion cut short left of the meeting (its row, its recording, its transcript copy), then the
// mark. One log line.
void finish_deletion(Library& library, const std::filesystem::path& data_dir, const std::filesystem::path& mark,
                     const std::string& id);

// The real path of a meeting's recording in this data folder: `wav_path` when it resolves to a file
// inside the folder, else the file of that name in `recordings` (a data folder moved or restored
// since the row was written); nullopt when neither is there.
std::optional<std::filesystem::path> find_recording(const std::filesystem::path& data_dir, const std::string& wav_path);

// Deletes `file` only when its canonical path lies inside the canonical data folder; ignores failures.
void remove_inside_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& file);

}  // namespace qv
