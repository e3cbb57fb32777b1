#include "core/recording_names.h"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "common/local_time.h"

namespace qv {
namespace {

struct Allocator {
  std::mutex mutex;
  std::set<std::filesystem::path> handed_out;
};

Allocator& allocator() {
  static Allocator a;
  return a;
}

}  // namespace

std::filesystem::path next_recording_path(const std::filesystem::path& recordings_dir) {
  return next_recording_path(recordings_dir, std::chrono::system_clock::now());
}

std::filesystem::path next_recording_path(const std::filesystem::path& recordings_dir,
                                          std::chrono::system_clock::time_point now) {
  const std::string base = format_local_time(now, "%Y-%m-%d-%H%M%S");
  Allocator& a = allocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  for (unsigned n = 1;; ++n) {
    auto path = recordings_dir / (n == 1 ? base + ".wav" : base + "-" + std::to_string(n) + ".wav");
    std::error_code ec;
    // Only a name known to exist is taken; one that cannot be checked fails later, where the
    // file is created, with the system's own text.
    const auto type = std::filesystem::symlink_status(path, ec).type();
    const bool taken = type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
    if (taken || a.handed_out.contains(path)) continue;
    a.handed_out.insert(path);
    return path;
  }
}

}  // namespace qv
