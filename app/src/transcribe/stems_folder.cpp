#include "transcribe/stems_folder.h"

#include <unistd.h>

#include <system_error>

#include "common/io_error.h"
#include "platform/temp_folder.h"

namespace qv {

std::expected<StemsFolder, std::string> StemsFolder::take(ClaimedNames& names, const std::filesystem::path& temp_root) {
  std::filesystem::path root = temp_root;
  if (root.empty()) {
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(io_error_text(ec));
  }
  const std::string base = "quenlivar-stems-" + std::to_string(::getpid());
  auto claim = names.claim_first(
      [&](unsigned k) { return (root / (k == 0 ? base : base + "-" + std::to_string(k))).string(); });
  // A failure gives the name back as the claim goes.
  if (auto made = private_folder(root, std::filesystem::path(claim.name()).filename().string()); !made)
    return std::unexpected(made.error());
  return StemsFolder(std::move(claim));
}

StemsFolder::StemsFolder(StemsFolder&& other) noexcept : claim_(std::move(other.claim_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

StemsFolder::~StemsFolder() {
  // Files first: once the claim goes (after this body) another transcription may write there.
  if (!path_.empty()) remove_files();
}

void StemsFolder::remove_files() const {
  std::error_code ec;
  std::filesystem::remove(mic(), ec);
  std::filesystem::remove(system(), ec);
}

}  // namespace qv
