#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "common/local_time.h"
#include "core/data_layout.h"

namespace qv {

std::filesystem::path log_file(const std::filesystem::path& data_dir) { return logs_dir(data_dir) / "quenlivar.log"; }

void append_log(const std::filesystem::path& data_dir, std::string_view message) {
  try {
    const auto file = log_file(data_dir);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = format_local_now("%Y-%m-%d %H:%M:%S");
    line += ' ';
    line += message;
    line += '\n';
    // One write of the whole line: with O_APPEND, entries of concurrent threads never interleave.
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
  } catch (...) {
    // Out of memory while building the line: the entry is lost, the caller goes on.
  }
}

FolderNotFlushed log_folder_not_flushed(const std::filesystem::path& data_dir) {
  return [data_dir](const std::filesystem::path& folder, const std::string& reason) {
    append_log(data_dir, "Couldn't flush the folder " + folder.string() + " to the disk: " + reason);
  };
}

}  // namespace qv
