#include "core/meeting_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <system_error>

#include "common/file_lock.h"
#include "common/files.h"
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

// `path` with its folder resolved to its canonical path, when that entry exists, is no folder and
// lies inside the canonical data folder. The entry itself is not followed.
std::optional<fs::path> entry_inside(const fs::path& data_dir, const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  const auto dir = fs::canonical(data_dir, ec);
  if (ec) return std::nullopt;
  const auto folder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return std::nullopt;
  fs::path entry = folder / name;
  const auto type = fs::symlink_status(entry, ec).type();
  // Component by component: a sibling "com.quenlivar.app2" must not count as inside.
  if (ec || type == fs::file_type::not_found || type == fs::file_type::directory || !path_within(entry, dir))
    return std::nullopt;
  return entry;
}

// The mark of a deletion in progress, held until it is done: a start meanwhile (another Quenlivar
// on this folder) leaves it to us.
struct Mark {
  fs::path path;  // empty: none could be made, and a crash after the row may leave files behind
  UniqueFd held;
  std::optional<fs::path> recording;  // the recording's entry as found before the mark was made
  // The recording, held as the mark is: a start meanwhile leaves it alone once the row is gone
  // instead of taking it for a recording without a meeting.
  UniqueFd recording_held;
};

// The recording keeps its name until the row is gone: work on the meeting that opens it meanwhile
// (a transcription starting, the player) finds it, and a deletion that fails leaves nothing to
// take back. The mark names it, so the next start removes it with the row.
Mark mark_deletion(const fs::path& data_dir, const Meeting& m) {
  Mark mark;
  mark.recording = find_recording(data_dir, m.wav_path);
  const auto path = deletion_path(recordings_dir(data_dir), m.id);
  if (!path) return mark;
  if (mark.recording) {
    mark.recording_held = UniqueFd(::open(mark.recording->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (mark.recording_held) hold_while_writing(mark.recording_held.get());
  }
  auto created = create_held(*path);
  if (!created) return mark;
  std::error_code ec;
  if (mark.recording && mark.recording->parent_path() == fs::canonical(recordings_dir(data_dir), ec))
    (void)write_all(created->get(), mark.recording->filename().string());
  // Without these a power loss can leave the row gone and no mark.
  (void)::fsync(created->get());
  (void)sync_folder(path->parent_path());
  mark.path = *path;
  mark.held = std::move(*created);
  return mark;
}

// The row could not be removed: the meeting stays as it was, also after a power loss, which
// could otherwise bring the mark back and with it the deletion.
void unmark(const Mark& mark) {
  if (mark.path.empty()) return;
  if (::unlink(mark.path.c_str()) == 0) (void)sync_folder(mark.path.parent_path());
}

// The recording a mark names.
std::optional<std::string> recording_named_by(const fs::path& mark) {
  auto name = read_file_at_most(mark, kMaxFileNameBytes);
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
      name->find('\0') != std::string::npos)
    return std::nullopt;
  return std::move(*name);
}

}  // namespace

std::expected<void, std::string> delete_meeting(Library& library, const fs::path& data_dir, const std::string& id,
                                                const DeleteOptions& options) {
  auto stop = [&](DeletionStep step) { return options.stop_after && options.stop_after(step); };
  auto meeting = library.read(id);
  if (!meeting) return std::unexpected(meeting.error());
  const Mark mark = mark_deletion(data_dir, *meeting);
  if (stop(DeletionStep::marked)) return {};

  auto removed = library.in_one_hold([&](MeetingRows& rows) {
    auto row = rows.remove(id);
    // Gone meanwhile: another deletion of it came first, and what it left is ours to finish.
    if ((row || row.error() == kMeetingGone) && options.row_removed) options.row_removed();
    return row;
  });
  if (!removed && removed.error() != kMeetingGone) {
    unmark(mark);
    return std::unexpected(removed.error());
  }
  if (stop(DeletionStep::row_removed)) return {};
  // Only now that no row names it: a recording left in `recordings` before would have come back
  // as a new meeting, and one removed before a row that then stayed would be lost.
  if (mark.recording) remove_inside_data_dir(data_dir, *mark.recording);
  // Named from the stored id, never from the caller's text.
  remove_inside_data_dir(data_dir, transcript_path(data_dir, meeting->id));
  if (stop(DeletionStep::copy_removed)) return {};
  if (!mark.path.empty()) ::unlink(mark.path.c_str());
  if (!removed) return std::unexpected(removed.error());
  return {};
}

void finish_deletion(Library& library, const fs::path& data_dir, const fs::path& mark, const std::string& id) {
  auto removed = library.remove(id);
  if (!removed && removed.error() != kMeetingGone) {
    append_log(data_dir, "Couldn't finish deleting meeting " + id + ": " + removed.error());
    return;
  }
  // The deletion was cut short before the row: its recording may still lie under its own name.
  if (removed)
    if (auto wav = find_recording(data_dir, removed->wav_path)) remove_inside_data_dir(data_dir, *wav);
  // The recording the mark names; left alone while a meeting names it, so a mark put here by hand
  // takes no meeting's recording.
  if (auto named = recording_named_by(mark)) {
    auto naming = library.naming(*named);
    if (naming && !*naming) remove_inside_data_dir(data_dir, recordings_dir(data_dir) / *named);
  }
  remove_inside_data_dir(data_dir, transcript_path(data_dir, id));
  remove_inside_data_dir(data_dir, mark);
  append_log(data_dir, "Finished deleting meeting " + id + ".");
}

std::expected<void, std::string> write_copy_unless_deleted(Library& library, const fs::path& data_dir,
                                                           const Meeting& meeting) {
  auto written = write_transcript_markdown(data_dir, meeting);
  // Written under no hold, so the meeting may have gone meanwhile.
  if (auto now = library.read(meeting.id); !now && now.error() == kMeetingGone)
    remove_inside_data_dir(data_dir, transcript_path(data_dir, meeting.id));
  return written;
}

std::optional<fs::path> find_recording(const fs::path& data_dir, const std::string& wav_path) {
  const fs::path stored(wav_path);
  if (auto entry = entry_inside(data_dir, stored)) return entry;
  if (!stored.has_filename()) return std::nullopt;
  return entry_inside(data_dir, recordings_dir(data_dir) / stored.filename());
}

void remove_inside_data_dir(const fs::path& data_dir, const fs::path& file) {
  // unlink never follows a link and never removes a folder.
  if (auto entry = entry_inside(data_dir, file)) ::unlink(entry->c_str());
}

}  // namespace qv
