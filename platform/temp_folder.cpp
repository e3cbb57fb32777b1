/*
 * Makes a folder that only the effective user can enter. It creates the folder at 0700, or checks
 * an existing entry through a descriptor opened without following links. The temporary-folder
 * lookup runs first and then reuses the same checks.
 */
#include "platform/temp_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/io_error.h"

namespace qv {

std::expected<std::filesystem::path, std::string> private_folder(const std::filesystem::path& root,
                                                                 const std::string& name) {
  if (auto made = create_folder(root); !made) return std::unexpected(made.error());
  std::filesystem::path path = root / name;
  // This succeeds only when the name was free; the umask can only narrow 0700, never widen it.
  if (::mkdir(path.c_str(), 0700) == 0) return path;
  if (errno != EEXIST) return std::unexpected(io_error_text(errno));

  // Opened without following a link, then checked and tightened through the descriptor, so the
  // entry cannot be swapped between the check and the change.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP, which is reported as ENOTDIR like any
  // other non-folder.
  if (!fd) return std::unexpected(io_error_text(errno == ELOOP ? ENOTDIR : errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_text(ENOTDIR));
  if (st.st_uid != ::geteuid()) return std::unexpected(io_error_text(EPERM));
  // Only the permission bits are compared, and fchmod runs only when they differ: 0755, for
  // example, becomes 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(io_error_text(errno));
  return path;
}

std::expected<std::filesystem::path, std::string> private_temp_folder(const std::string& name) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  // A failed lookup of the temporary folder returns here, before anything is created.
  if (ec) return std::unexpected(io_error_text(ec));
  return private_folder(root, name);
}

}  // namespace qv
