#pragma once
// A meeting as a document: plain text ("txt") or Markdown (anything else), and the Markdown copy
// of every transcript kept in the transcripts folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/meeting_library.h"

namespace qv {

// "[mm:ss]" of a segment start: minutes are not wrapped at 60.
std::string segment_time(uint64_t start_ms);

std::string export_text(const Meeting& meeting, std::string_view format);

// transcripts/<id>.md, replaced whole (replace_file_whole: a crash leaves the old or the new copy);
// the folder is not created, and one that cannot be flushed after the rename is logged
// (log_folder_not_flushed), never a failure. Error: the system's text, or no_transcript_copy_text
// for an id that can be no file name (transcript_path), when nothing is written.
std::expected<void, std::string> write_transcript_markdown(const std::filesystem::path& data_dir,
                                                           const Meeting& meeting);

// Meeting {id, as a JSON string} keeps no transcript copy: its id can't be a file name.
std::string no_transcript_copy_text(const std::string& meeting_id);

// {"filename": "quenlivar-<id>.<txt|md>", "text": ...}; writes nothing.
std::expected<Json, std::string> export_meeting(Library& library, const std::string& id, const std::string& format);

}  // namespace qv
