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
  // Called under the library hold in which the row went (or was found gone): whoever finds the
  // row gone afterwards finds this done, and a deletion that fails never calls it.
  std::function<void()> row_removed;
  // Asked after each step; true stops the deletion there as a killed program would stop, for
  // tests of what the next start makes of it.
  std::function<bool(DeletionStep)> stop_after;
};

// Deletes the meeting so that it stays deleted whatever moment a crash cuts this short, and stays
// as it was when the row cannot be removed. First the deletion mark (deletion_path), which names
// the recording, is made and flushed to the disk; the next start finishes a deletion from its mark
// (finish_deletion). Then the row goes, then the recording, the transcript copy and the mark. Until
// the row is gone the recording stays where it is, for whatever reads it meanwhile. A row that
// cannot be removed takes the mark away and answers its error, every file left in place. Files are
// removed only when they lie inside the data folder, a link as the link.
std::expected<void, std::string> delete_meeting(Library& library, const std::filesystem::path& data_dir,
                                                const std::string& id, const DeleteOptions& options = {});

// Start-up, holding the deletion mark `mark` of meeting `id` (claim_unwritten): removes what a
// deletion cut short left of the meeting (its row, its recording, its transcript copy), then the
// mark. One log line.
void finish_deletion(Library& library, const std::filesystem::path& data_dir, const std::filesystem::path& mark,
                     const std::string& id);

// Writes the meeting's transcript copy (write_transcript_markdown), then looks whether the meeting
// still exists: a deletion that came between the storing of its row and this write has removed
// the copy before it was written, so it is removed here. A deletion after the look removes it
// itself. The error is that of the write.
std::expected<void, std::string> write_copy_unless_deleted(Library& library, const std::filesystem::path& data_dir,
                                                           const Meeting& meeting);

// The entry of a meeting's recording in this data folder: `wav_path` when that names an entry
// inside the folder, else the entry of that name in `recordings` (a data folder moved or restored
// since the row was written); nullopt when neither is there. The entry's folder is resolved to its
// real path; the entry itself is not followed, so a link there is the link.
std::optional<std::filesystem::path> find_recording(const std::filesystem::path& data_dir, const std::string& wav_path);

// Deletes the entry `file` (a link as the link, never what it leads to, and never a folder) only
// when it lies inside the canonical data folder, its own folder's links resolved; ignores failures.
void remove_inside_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& file);

}  // namespace qv
