#include "transcribe/stems_folder.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <system_error>

#include "common/io_error.h"
#include "platform/temp_folder.h"

namespace qv {

namespace {

// The folders that transcriptions of this process are using right now.
std::mutex in_use_mutex;
std::set<std::filesystem::path> in_use;

void give_back(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> g(in_use_mutex);
  in_use.erase(path);
}

}  // namespace

std::expected<StemsFolder, std::string> StemsFolder::take(const std::filesystem::path& temp_root) {
  std::filesystem::path root = temp_root;
  if (root.empty()) {
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(io_error_text(ec));
  }
  const std::string base = "quenlivar-stems-" + std::to_string(::getpid());
  std::string name;
  {
    std::lock_guard<std::mutex> g(in_use_mutex);
    for (unsigned k = 0;; ++k) {
      name = k == 0 ? base : base + "-" + std::to_string(k);
      if (in_use.insert(root / name).second) break;
    }
  }
  auto made = private_folder(root, name);
  if (!made) {
    give_back(root / name);
    return std::unexpected(made.error());
  }
  return StemsFolder(root / name);
}

StemsFolder::StemsFolder(StemsFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

StemsFolder::~StemsFolder() {
  if (path_.empty()) return;
  // Files first: once the name is free another transcription may write there.
  remove_files();
  give_back(path_);
}

void StemsFolder::remove_files() const {
  std::error_code ec;
  std::filesystem::remove(mic(), ec);
  std::filesystem::remove(system(), ec);
}

}  // namespace qv
