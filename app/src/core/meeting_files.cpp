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

bool rename_unless_taken(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Without this a power loss can undo the rename. A folder that cannot be flushed changes nothing
// that could be done about it here.
void sync_renamed(const fs::path& from, const fs::path& to) {
  (void)sync_folder(to.parent_path());
  if (from.parent_path() != to.parent_path()) (void)sync_folder(from.parent_path());
}

// The mark of a deletion in progress, held until it is done: a start meanwhile (another Quenlivar
// on this folder) leaves it to us.
struct Mark {
  fs::path path;  // empty: none could be made, and a crash after the row may leave files behind
  UniqueFd held;
  std::optional<fs::path> recording;  // the recording's entry as found before the mark was made
  bool renamed = false;               // the recording became the mark
};

Mark mark_deletion(const fs::path& data_dir, const Meeting& m, const DeleteOptions& options) {
  auto rename = [&](const fs::path& from, const fs::path& to) {
    return options.rename_unless_taken ? options.rename_unless_taken(from, to) : rename_unless_taken(from, to);
  };
  Mark mark;
  mark.recording = find_recording(data_dir, m.wav_path);
  const auto path = deletion_path(recordings_dir(data_dir), m.id);
  if (!path) return mark;
  if (mark.recording) {
    UniqueFd fd(::open(mark.recording->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      hold_while_writing(fd.get());
      if (rename(*mark.recording, *path)) {
        sync_renamed(*mark.recording, *path);
        mark.path = *path;
        mark.held = std::move(fd);
        mark.renamed = true;
        return mark;
      }
    }
  }
  // The recording stays under its name until the row is gone; the mark names it, so the next
  // start removes it with the row instead of taking it for a recording without a meeting.
  auto created = create_held(*path);
  if (!created) return mark;
  std::error_code ec;
  if (mark.recording && mark.recording->parent_path() == fs::canonical(recordings_dir(data_dir), ec))
    (void)write_all(created->get(), mark.recording->filename().string());
  (void)::fsync(created->get());
  (void)sync_folder(path->parent_path());
  mark.path = *path;
  mark.held = std::move(*created);
  return mark;
}

// The row could not be removed: the meeting stays as it was.
void unmark(const Mark& mark, const DeleteOptions& options) {
  if (mark.path.empty()) return;
  if (!mark.renamed) {
    ::unlink(mark.path.c_str());
    return;
  }
  const bool back = options.rename_unless_taken ? options.rename_unless_taken(mark.path, *mark.recording)
                                                : rename_unless_taken(mark.path, *mark.recording);
  if (back) sync_renamed(mark.path, *mark.recording);
}

// The recording a mark names, when it is a mark made beside the recording (a recording that became
// its mark holds audio, never such a name).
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
  const Mark mark = mark_deletion(data_dir, *meeting, options);
  if (stop(DeletionStep::marked)) return {};

  auto removed = library.in_one_hold([&](MeetingRows& rows) {
    auto row = rows.remove(id);
    // Gone meanwhile: another deletion of it came first, and what it left is ours to finish.
    if ((row || row.error() == kMeetingGone) && options.row_removed) options.row_removed();
    return row;
  });
  if (!removed && removed.error() != kMeetingGone) {
    unmark(mark, options);
    return std::unexpected(removed.error());
  }
  if (stop(DeletionStep::row_removed)) return {};
  // Only now that no row names it: a recording left in `recordings` before would have come back
  // as a new meeting, and one removed before a row that then stayed would be lost.
  if (mark.recording && !mark.renamed) remove_inside_data_dir(data_dir, *mark.recording);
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
  // A recording that could not become the mark, named in it; left alone while a meeting names it,
  // so a mark put here by hand takes no meeting's recording.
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
