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

// For tests of what the next start makes of a deletion that a kill cut short: asked after each
// step, true stops the deletion there as a killed program would stop.
struct DeletionCrashPoints {
  std::function<bool(DeletionStep)> stop_after;
};

// Deletes the meeting so that it stays deleted whatever moment a crash cuts this short, and stays
// as it was when the row cannot be removed. First the deletion mark (deletion_path), which names
// the recording, is made whole and flushed to the disk; the next start finishes a deletion from its
// mark (finish_deletion). A mark that cannot be made whole refuses the deletion, the meeting left
// as it was, with a text that names the folder: "Couldn't delete the meeting: Quenlivar can't
// write in the folder {recordings}: {reason}", or after "Couldn't delete the meeting: " the
// unreachable_folder_text of a link there that leads nowhere. Then the row goes, then the
// recording, the transcript copy and the mark. Until the row is gone the recording stays where it
// is, for whatever reads it meanwhile. A row that cannot be removed takes the mark away and answers
// its error, every file left in place. Once the row is gone the meeting is deleted and the answer
// is success: a recording or copy that cannot be removed goes to the log ("Deleted meeting {id}.
// Couldn't remove the {recording|transcript copy} {path}: {reason}. Quenlivar tries again at its
// next start.") and keeps the mark, so the next start tries again and the recording never comes
// back as a new meeting. Files are removed only when they are the meeting's own
// (remove_inside_data_dir), a link as the link, and a recording only while no other meeting names
// it; a meeting whose id can be no file name has no copy to remove (transcript_path), which the
// log says once, and one whose id makes no mark's name (deletion_path) goes without a mark.
// `stop_running_work` is called under the library hold in which the row went (or was found gone):
// whatever finds the row gone afterwards finds its work stopped, and a deletion refused before the
// row goes stops nothing.
std::expected<void, std::string> delete_meeting(Library& library, const std::filesystem::path& data_dir,
                                                const std::string& id,
                                                const std::function<void()>& stop_running_work = {},
                                                const DeletionCrashPoints& crash_points = {});

// Start-up, holding the deletion mark `mark` of meeting `id` (claim_unwritten): removes what a
// deletion cut short left of the meeting (its recording unless another meeting names it, its
// transcript copy, then its row), then the mark. A file that still cannot be removed keeps the
// row, if it was still there, and the mark, for the next start. One log line.
void finish_deletion(Library& library, const std::filesystem::path& data_dir, const std::filesystem::path& mark,
                     const std::string& id);

// The name of the recording in `recordings` that the deletion mark `mark` names; nullopt when it
// names none (the meeting had none there, or the mark is no whole mark).
std::optional<std::string> recording_named_by(const std::filesystem::path& mark);

// Writes the meeting's transcript copy (write_transcript_markdown), then looks whether the meeting
// still exists: a deletion that came between the storing of its row and this write has removed
// the copy before it was written, so it is removed here. A deletion after the look removes it
// itself. The error is that of the write. A meeting whose id can be no file name keeps no copy:
// nothing is written or removed, and the log says so once per meeting in this run.
std::expected<void, std::string> write_copy_unless_deleted(Library& library, const std::filesystem::path& data_dir,
                                                           const Meeting& meeting);

// A meeting's two files, each of which lies directly in a folder of its own: a recording in
// `recordings`, a transcript copy in `transcripts`.
enum class MeetingFile { recording, transcript_copy };

// The entry of a meeting's recording in this data folder: `wav_path` when that names a recording
// (remove_inside_data_dir's rule), else the entry of that name in `recordings` (a data folder moved
// or restored since the row was written); nullopt when neither is there. The entry's folder is
// resolved to its real path; the entry itself is not followed, so a link there is the link.
std::optional<std::filesystem::path> find_recording(const std::filesystem::path& data_dir, const std::string& wav_path);

// Deletes the entry `file` (a link as the link, never what it leads to, and never a folder) when it
// is a meeting's file of `kind`: an entry directly in the real place of `recordings` for a
// recording, of `transcripts` for a copy (either may be a link to another disk, even to a folder of
// the user's, whose subfolders stay the user's), its own folder's links resolved; a recording
// under no name the program gives its other files there (a deletion mark, an import under way).
// Anything else is left alone, whatever a row names: the rest of the data folder (the library, the
// settings, models, tools, logs) holds no meeting's file. An entry already gone counts as removed.
// Error: io_error_text of the removal, or unreachable_folder_text when the entry's folder is a
// link that leads nowhere (it may be there).
std::expected<void, std::string> remove_inside_data_dir(const std::filesystem::path& data_dir, MeetingFile kind,
                                                        const std::filesystem::path& file);

}  // namespace qv
