/*
 * At start-up, removes leftover partial files of settings and of transcript copies from the data
 * folder, one log line each. remove_unfinished_writes finds the candidates; remove_leftover claims
 * each through claim_unwritten and removes it only when the claim holds.
 */
#include "core/unfinished_writes.h"

#include <string>
#include <system_error>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/io_error.h"
#include "core/data_layout.h"
#include "core/log.h"

namespace qv {

namespace fs = std::filesystem;

void remove_unfinished_writes(const fs::path& data_dir) {
  const fs::path settings = partial_path(settings_path(data_dir));
  std::error_code ec;
  if (fs::symlink_status(settings, ec).type() == fs::file_type::regular) remove_leftover(data_dir, settings, "file");
  // A directory error, a missing transcripts folder among them, ends the scan without a log line.
  for (fs::directory_iterator it(transcripts_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular && is_partial_name(it->path().filename().string()))
      remove_leftover(data_dir, it->path(), "file");
  }
}

void remove_leftover(const fs::path& data_dir, const fs::path& path, std::string_view what) {
  auto claim = claim_unwritten(path);
  if (claim && !*claim) return log_left_alone(data_dir, path);
  std::error_code removed;
  if (claim) fs::remove(path, removed);
  const std::string named = std::string(what) + " " + path.string();
  if (claim && !removed) return append_log(data_dir, "Removed unfinished " + named);
  // When the claim itself failed, its error text is logged instead of the removal's.
  append_log(data_dir, "Couldn't remove unfinished " + named + ": " + (claim ? io_error_text(removed) : claim.error()));
}

void log_left_alone(const fs::path& data_dir, const fs::path& path) {
  append_log(data_dir, "Left " + path.string() + " alone: a running program is still writing it.");
}

}  // namespace qv
