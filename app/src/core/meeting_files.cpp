#include "core/meeting_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <system_error>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/io_error.h"
#include "common/path_inside.h"
#include "core/data_layout.h"
#include "core/export.h"
#include "core/log.h"
#include "core/recording_names.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A file name, the most a mark holds: the name of the recording it stands for.
constexpr size_t kMaxFileNameBytes = 255;

// `path` with its folder resolved to its canonical path, when it names a meeting's file of `kind`
// (remove_inside_data_dir): an entry that exists, is no folder and lies directly in the canonical
// `recordings` or `transcripts` folder. A stored path is any text a library copied in or edited by
// hand holds: one that names the library, the settings or a model, or climbs out of `recordings`
// ("recordings/../meetings.db"), names no meeting's file, and losing those loses every meeting.
// People move either folder to a bigger disk and link it back, and the files the program made
// there are its own all the same; such a link may lead to a folder of the user's (~/Music), whose
// subfolders and everything beside it stay the user's. The entry itself is not followed.
std::optional<fs::path> meeting_entry(const fs::path& data_dir, MeetingFile kind, const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_plain_file_name(name)) return std::nullopt;
  // What else the program keeps beside the recordings: the marks of deletions, its own and other
  // meetings', which finish them after a crash, and imports under way.
  if (kind == MeetingFile::recording && (deleted_meeting_id(name) || is_import_temp_name(name))) return std::nullopt;
  std::error_code ec;
  const auto folder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return std::nullopt;
  const fs::path own_folder = kind == MeetingFile::recording ? recordings_dir(data_dir) : transcripts_dir(data_dir);
  const auto own = fs::canonical(own_folder, ec);
  if (ec || folder != own) return std::nullopt;
  fs::path entry = folder / name;
  // An entry that cannot even be looked at counts as there: its removal says why it stays.
  const auto type = fs::symlink_status(entry, ec).type();
  if (type == fs::file_type::not_found || type == fs::file_type::directory) return std::nullopt;
  return entry;
}

// The meeting's transcript copy; nullopt for an id that can be no file name, which keeps none: the
// log says so once per meeting.
std::optional<fs::path> copy_path(Library& library, const fs::path& data_dir, const std::string& id) {
  auto path = transcript_path(data_dir, id);
  if (!path && library.first_without_copy(id)) append_log(data_dir, no_transcript_copy_text(id));
  return path;
}

// The files of a meeting that could not be removed, and why, as one text for the user.
class Leftovers {
 public:
  explicit Leftovers(const fs::path& data_dir) : data_dir_(data_dir) {}
  void remove(MeetingFile kind, const fs::path& file) {
    if (auto removed = remove_inside_data_dir(data_dir_, kind, file); !removed) stays(kind, file, removed.error());
  }
  // The recording of meeting `id`, unless another meeting names it too (a library copied in or
  // edited by hand): it is that meeting's recording as well.
  void remove_recording(Library& library, const std::string& id, const fs::path& file) {
    auto other = library.naming(file.filename().string(), id);
    if (!other) return stays(MeetingFile::recording, file, other.error());
    if (!*other) remove(MeetingFile::recording, file);
  }
  bool empty() const { return text_.empty(); }
  void stays(MeetingFile kind, const fs::path& file, const std::string& why) {
    const char* what = kind == MeetingFile::recording ? "recording" : "transcript copy";
    // A reason may be sentences of its own, ending with a full stop already.
    text_ += "Couldn't remove the " + std::string(what) + " " + file.string() + ": " + why;
    text_ += why.ends_with('.') ? " " : ". ";
  }
  // `marked`: a mark names what is left, and the next start removes it.
  std::string text(bool marked) const {
    return marked ? text_ + "Quenlivar tries again at its next start." : text_.substr(0, text_.size() - 1);
  }

 private:
  const fs::path& data_dir_;
  std::string text_;
};

// The mark of a deletion in progress, held until it is done: a start meanwhile (another Quenlivar
// on this folder) leaves it to us.
struct Mark {
  fs::path path;  // empty: the meeting's id names no file, so it can have no mark
  UniqueFd held;
  std::optional<fs::path> recording;  // the recording's entry as found before the mark was made
  // The recording, held as the mark is: a start meanwhile leaves it alone once the row is gone
  // instead of taking it for a recording without a meeting.
  UniqueFd recording_held;
};

// The row could not be removed, or the mark not made whole: the meeting stays as it was, also
// after a power loss, which could otherwise bring the mark back and with it the deletion.
void unmark(const fs::path& data_dir, const Mark& mark) {
  if (mark.path.empty()) return;
  if (::unlink(mark.path.c_str()) == 0) return flush_folder(mark.path.parent_path(), log_folder_not_flushed(data_dir));
  const std::string reason = io_error_text(errno);
  append_log(data_dir, "Couldn't take back the deletion mark " + mark.path.string() + ": " + reason);
}

// Why no mark can be made in `recordings`, with the folder named: the user has to mend the folder
// (a link that leads nowhere, a read-only folder, a full disk) before the meeting can go.
std::string unwritable(const fs::path& data_dir, const std::string& reason) {
  const fs::path folder = recordings_dir(data_dir);
  if (auto nowhere = unreachable_folder_text(folder)) return *nowhere;
  return "Quenlivar can't write in the folder " + folder.string() + ": " + reason;
}

// A mark under the name already: a deletion of this meeting that a living process runs (it holds
// the mark), or one that an earlier run left and no start could finish, which ours replaces.
std::expected<void, std::string> clear_leftover_mark(const fs::path& data_dir, const fs::path& path) {
  auto claim = claim_unwritten(path);
  if (!claim) return std::unexpected(unwritable(data_dir, claim.error()));
  if (!*claim) return std::unexpected(std::string("it is being deleted already."));
  if (::unlink(path.c_str()) != 0) return std::unexpected(unwritable(data_dir, io_error_text(errno)));
  return {};
}

// The mark, whole: named, holding the recording's name when that lies in `recordings`, and
// flushed to the disk; else nothing is left of it and the error says why, naming the folder. Only
// a new name in the folder remains to be flushed, and a folder that cannot be flushed is logged.
std::expected<Mark, std::string> mark_deletion(const fs::path& data_dir, const Meeting& m) {
  Mark mark;
  mark.recording = find_recording(data_dir, m.wav_path);
  // The recording keeps its name until the row is gone: work on the meeting that opens it meanwhile
  // (a transcription starting, the player) finds it, and a deletion that fails leaves nothing to
  // take back. Only a regular file is held, and nothing at its name (a FIFO) is waited on: the name
  // goes with the row all the same.
  if (mark.recording)
    if (auto fd = open_regular_file(*mark.recording, Links::refuse)) {
      hold_while_writing(fd->get());
      mark.recording_held = std::move(*fd);
    }
  const auto path = deletion_path(recordings_dir(data_dir), m.id);
  if (!path) return mark;
  auto created = create_held(*path);
  std::error_code ec;
  if (!created && fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec) {
    if (auto cleared = clear_leftover_mark(data_dir, *path); !cleared) return std::unexpected(cleared.error());
    created = create_held(*path);
  }
  if (!created) return std::unexpected(unwritable(data_dir, created.error()));
  mark.path = *path;
  mark.held = std::move(*created);
  const std::string name = mark.recording ? mark.recording->filename().string() : "";
  // A mark cut short on a full disk could not bring the recording back to mind after a crash.
  auto whole = write_all(mark.held.get(), name);
  if (whole && ::fsync(mark.held.get()) != 0) whole = std::unexpected(io_error_text(errno));
  if (!whole) {
    unmark(data_dir, mark);
    return std::unexpected(unwritable(data_dir, whole.error()));
  }
  // Without this a power loss can leave the row gone and no mark.
  flush_folder(path->parent_path(), log_folder_not_flushed(data_dir));
  return mark;
}

}  // namespace

std::optional<std::string> recording_named_by(const fs::path& mark) {
  auto name = read_file_at_most(mark, kMaxFileNameBytes);
  if (!name || !is_plain_file_name(*name)) return std::nullopt;
  return std::move(*name);
}

std::expected<void, std::string> delete_meeting(Library& library, const fs::path& data_dir, const std::string& id,
                                                const std::function<void()>& stop_running_work,
                                                const DeletionCrashPoints& crash_points) {
  auto stop = [&](DeletionStep step) { return crash_points.stop_after && crash_points.stop_after(step); };
  auto meeting = library.read(id);
  if (!meeting) return std::unexpected(meeting.error());
  const auto mark = mark_deletion(data_dir, *meeting);
  if (!mark) return std::unexpected("Couldn't delete the meeting: " + mark.error());
  if (stop(DeletionStep::marked)) return {};

  auto removed = library.in_one_hold([&](MeetingRows& rows) {
    auto row = rows.remove(id);
    // Gone meanwhile: another deletion of it came first, and what it left is ours to finish.
    if ((row || row.error() == kMeetingGone) && stop_running_work) stop_running_work();
    return row;
  });
  if (!removed && removed.error() != kMeetingGone) {
    unmark(data_dir, *mark);
    return std::unexpected(removed.error());
  }
  if (stop(DeletionStep::row_removed)) return {};
  // Only now that no row names it: a recording left in `recordings` before would have come back
  // as a new meeting, and one removed before a row that then stayed would be lost.
  Leftovers left(data_dir);
  if (mark->recording) left.remove_recording(library, meeting->id, *mark->recording);
  // Named from the stored id, never from the caller's text.
  if (const auto copy = copy_path(library, data_dir, meeting->id)) left.remove(MeetingFile::transcript_copy, *copy);
  if (stop(DeletionStep::copy_removed)) return {};
  // The meeting is deleted once its row is gone, whatever file stays: the page takes a refusal for
  // a meeting still there. What is left goes to the log, and the mark stays with it: the next start
  // removes it, and never takes the recording it names for a meeting of its own.
  if (!left.empty())
    append_log(data_dir, "Deleted meeting " + id + ". " + left.text(!mark->path.empty()));
  else if (!mark->path.empty())
    ::unlink(mark->path.c_str());
  if (!removed) return std::unexpected(removed.error());
  return {};
}

void finish_deletion(Library& library, const fs::path& data_dir, const fs::path& mark, const std::string& id) {
  auto unfinished = [&](const std::string& why) {
    append_log(data_dir, "Couldn't finish deleting meeting " + id + ": " + why);
  };
  auto row = library.read(id);
  if (!row && row.error() != kMeetingGone) return unfinished(row.error());
  // The files before the row: a recording that still cannot be removed keeps the row that names
  // it (a deletion cut short before the row), or this mark, so it never comes back as a new
  // meeting. The recording the mark names is left alone while another meeting names it, so a mark
  // put here by hand takes no meeting's recording.
  Leftovers left(data_dir);
  if (row)
    if (auto wav = find_recording(data_dir, row->wav_path)) left.remove_recording(library, id, *wav);
  if (const auto named = recording_named_by(mark))
    left.remove_recording(library, id, recordings_dir(data_dir) / *named);
  if (const auto copy = copy_path(library, data_dir, id)) left.remove(MeetingFile::transcript_copy, *copy);
  if (!left.empty()) return unfinished(left.text(true));
  if (row)
    if (auto removed = library.remove(id); !removed && removed.error() != kMeetingGone)
      return unfinished(removed.error());
  // A mark is no meeting's file: it is removed as the listing of `recordings` found it.
  ::unlink(mark.c_str());
  append_log(data_dir, "Finished deleting meeting " + id + ".");
}

std::expected<void, std::string> write_copy_unless_deleted(Library& library, const fs::path& data_dir,
                                                           const Meeting& meeting) {
  const auto copy = copy_path(library, data_dir, meeting.id);
  if (!copy) return std::unexpected(no_transcript_copy_text(meeting.id));
  auto written = write_transcript_markdown(data_dir, meeting);
  // Written under no hold, so the meeting may have gone meanwhile.
  if (auto now = library.read(meeting.id); !now && now.error() == kMeetingGone)
    (void)remove_inside_data_dir(data_dir, MeetingFile::transcript_copy, *copy);
  return written;
}

std::optional<fs::path> find_recording(const fs::path& data_dir, const std::string& wav_path) {
  const fs::path stored(wav_path);
  if (auto entry = meeting_entry(data_dir, MeetingFile::recording, stored)) return entry;
  if (!stored.has_filename()) return std::nullopt;
  return meeting_entry(data_dir, MeetingFile::recording, recordings_dir(data_dir) / stored.filename());
}

std::expected<void, std::string> remove_inside_data_dir(const fs::path& data_dir, MeetingFile kind,
                                                        const fs::path& file) {
  // Its folder on a disk that is not connected: the file may well be there, to be removed later.
  if (auto nowhere = unreachable_folder_text(file.parent_path())) return std::unexpected(*nowhere);
  // unlink never follows a link and never removes a folder.
  if (auto entry = meeting_entry(data_dir, kind, file); entry && ::unlink(entry->c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io_error_text(errno));
  return {};
}

}  // namespace qv
