#pragma once
// Private folders under the system temporary folder. /tmp is shared by every local user: a
// predictable name there may already have been taken by someone else, as a folder they can read
// or as a link to one, so a folder is used only when it is really ours and closed to others.
#include <expected>
#include <filesystem>
#include <string>

namespace qv {

// `root`/`name`, created with mode 0700 when missing. An existing entry is accepted only when it
// is a folder (not a symbolic link) owned by our effective user; a wider mode is tightened to
// 0700. Error: the operating system's text (io_error_text); a link or other file gives ENOTDIR's,
// a folder of another user EPERM's.
std::expected<std::filesystem::path, std::string> private_folder(const std::filesystem::path& root,
                                                                 const std::string& name);

// private_folder in the system temporary folder: TMPDIR when set, else /tmp.
std::expected<std::filesystem::path, std::string> private_temp_folder(const std::string& name);

}  // namespace qv
