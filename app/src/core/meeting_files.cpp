#include "core/meeting_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <system_error>

#include "common/file_lock.h"
#include "common/path_inside.h"
#include "core/data_layout.h"
#include "core/log.h"
#include "core/recording_names.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The canonical path of the file `path` leads to, when that lies inside the canonical data folder;
// the folder itself and the folders in it never count.
std::optional<fs::path> real_file_inside(const fs::path& data_dir, const fs::path& path) {
  std::error_code ec;
  const auto dir = fs::canonical(data_dir, ec);
  if (ec) return std::nullopt;
  auto target = fs::canonical(path, ec);
  // Component by component: a sibling "com.quenlivar.app2" must not count as inside.
  if (ec || !path_within(target, dir) || fs::is_directory(target, ec)) return std::nullopt;
  return target;
}

bool rename_unless_taken(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The mark of a deletion in progress, held until it is done: a start meanwhile (another Quenlivar
// on this folder) leaves it to us.
struct Mark {
  fs::path path;  // empty: none could be made, and a crash may leave files behind as it always did
  UniqueFd held;
  std::optional<fs::path> recording;  // where the recording lay, when it became the mark
};

Mark mark_deletion(const fs::path& data_dir, const Meeting& m) {
  const auto mark = deletion_path(recordings_dir(data_dir), m.id);
  if (!mark) return {};
  if (auto wav = find_recording(data_dir, m.wav_path)) {
    UniqueFd fd(::open(wav->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      hold_while_writing(fd.get());
      if (rename_unless_taken(*wav, *mark)) return {*mark, std::move(fd), *wav};
    }
  }
  auto created = create_held(*mark);
  if (!created) return {};
  return {*mark, std::move(*created), std::nullopt};
}

// The row could not be removed: the meeting stays as it was.
void unmark(const Mark& mark) {
  if (mark.path.empty()) return;
  if (mark.recording) {
    (void)rename_unless_taken(mark.path, *mark.recording);
  } else {
    ::unlink(mark.path.c_str());
  }
}

}  // namespace

std::expected<void, std::string> delete_meeting(Library& library, const fs::path& data_dir, const std::string& id,
                                                const DeleteOptions& options) {
  auto stop = [&](DeletionStep step) { return options.stop_after && options.stop_after(step); };
  auto meeting = library.read(id);
  if (!meeting) return std::unexpected(meeting.error());
  Mark mark = mark_deletion(data_dir, *meeting);
  // A recording that did not become the mark goes before the row: once the row is gone, a file
  // left in `recordings` would come back as a new meeting at the next start.
  if (!mark.recording)
    if (auto wav = find_recording(data_dir, meeting->wav_path)) remove_inside_data_dir(data_dir, *wav);
  if (stop(DeletionStep::marked)) return {};

  auto removed = library.remove(id);
  // Gone meanwhile: another deletion of it came first, and what it left is ours to finish.
  if (!removed && removed.error() != kMeetingGone) {
    unmark(mark);
    return std::unexpected(removed.error());
  }
  if (stop(DeletionStep::row_removed)) return {};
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
  // A recording that could not become the mark was removed before the row, unless the deletion
  // was cut short in between.
  if (removed)
    if (auto wav = find_recording(data_dir, removed->wav_path)) remove_inside_data_dir(data_dir, *wav);
  remove_inside_data_dir(data_dir, transcript_path(data_dir, id));
  remove_inside_data_dir(data_dir, mark);
  append_log(data_dir, "Finished deleting meeting " + id + ".");
}

std::optional<fs::path> find_recording(const fs::path& data_dir, const std::string& wav_path) {
  const fs::path stored(wav_path);
  if (auto real = real_file_inside(data_dir, stored)) return real;
  if (!stored.has_filename()) return std::nullopt;
  return real_file_inside(data_dir, recordings_dir(data_dir) / stored.filename());
}

void remove_inside_data_dir(const fs::path& data_dir, const fs::path& file) {
  auto target = real_file_inside(data_dir, file);
  std::error_code ec;
  if (target) fs::remove(*target, ec);
}

}  // namespace qv
