/*
 * Names every data-folder path as a fixed child of `data_dir`, and builds a meeting's transcript
 * path only when both the id and the copy's partial name pass is_plain_file_name.
 * create_data_subfolder returns create_folder's own error unless the name turns out to be a
 * dangling link; in that case unreachable_folder_text replaces it with a readable message. That
 * check runs lstat on the name first and stat on the target second, so only a link whose target
 * cannot be reached gets the message.
 */
#include "core/data_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "common/path_inside.h"

namespace qv {

std::filesystem::path settings_path(const std::filesystem::path& data_dir) { return data_dir / "settings.json"; }
std::filesystem::path recordings_dir(const std::filesystem::path& data_dir) { return data_dir / "recordings"; }
std::filesystem::path transcripts_dir(const std::filesystem::path& data_dir) { return data_dir / "transcripts"; }
std::filesystem::path logs_dir(const std::filesystem::path& data_dir) { return data_dir / "logs"; }
std::filesystem::path models_dir(const std::filesystem::path& data_dir) { return data_dir / "models"; }
std::filesystem::path bin_dir(const std::filesystem::path& data_dir) { return data_dir / "bin"; }
std::filesystem::path download_dir(const std::filesystem::path& data_dir) { return data_dir / "download"; }

std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& data_dir,
                                                     const std::string& meeting_id) {
  // The full path is joined before the checks because the partial name is taken from it: id "abc"
  // gives transcripts/abc.md, and both "abc" and the partial file name must pass.
  const auto path = transcripts_dir(data_dir) / (meeting_id + ".md");
  // The copy is written under its partial name first, which is longer.
  if (!is_plain_file_name(meeting_id) || !is_plain_file_name(partial_path(path).filename().string()))
    return std::nullopt;
  return path;
}

std::expected<void, std::string> create_data_subfolder(const std::filesystem::path& folder) {
  auto made = create_folder(folder);
  // mkdir never follows a link at the name itself, so nothing was made where the link leads.
  if (!made)
    if (auto nowhere = unreachable_folder_text(folder)) return std::unexpected(*nowhere);
  // Success, or any failure that is not a dangling link, is returned just as create_folder gave
  // it.
  return made;
}

std::optional<std::string> unreachable_folder_text(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat looks at the name itself without following it. A failed lstat, or anything but a
  // symlink, gives nullopt, so ordinary folders keep the system's error.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // stat follows the link, so success means the target exists. Only ENOENT (target missing), ELOOP
  // (links loop) and ENOTDIR count as unreachable; any other error gives nullopt.
  if (::stat(folder.c_str(), &st) == 0 || (errno != ENOENT && errno != ELOOP && errno != ENOTDIR)) return std::nullopt;
  std::error_code ec;
  // read_symlink can fail on its own; the text then says "a place" instead of a target.
  const auto target = std::filesystem::read_symlink(folder, ec);
  return "The folder " + folder.string() + " is a link to " + (ec ? std::string("a place") : target.string()) +
         ", which can't be reached. Connect the disk that holds it, or remove the link to let Quenlivar make an "
         "empty folder there.";
}

}  // namespace qv
