#include "core/meeting_files.h"

#include <system_error>

#include "common/path_inside.h"
#include "core/data_layout.h"

namespace qv {

std::expected<void, std::string> delete_meeting(Library& library, const std::filesystem::path& data_dir,
                                                const std::string& id) {
  auto removed = library.remove(id);
  if (!removed) return std::unexpected(removed.error());
  remove_inside_data_dir(data_dir, removed->wav_path);
  // Named from the stored id, never from the caller's text.
  remove_inside_data_dir(data_dir, transcript_path(data_dir, removed->id));
  return {};
}

void remove_inside_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& file) {
  std::error_code ec;
  const auto dir = std::filesystem::canonical(data_dir, ec);
  if (ec) return;
  const auto target = std::filesystem::canonical(file, ec);
  if (ec) return;
  // Component by component: a sibling "com.quenlivar.app2" must not count as inside; the folder
  // itself is a directory, which is never removed.
  if (!path_within(target, dir)) return;
  if (std::filesystem::is_directory(target, ec)) return;
  std::filesystem::remove(target, ec);
}

}  // namespace qv
