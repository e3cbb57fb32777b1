#include "runtime/archive.h"

#include <cerrno>
#include <vector>

#include "common/io_error.h"
#include "common/text.h"
#include "platform/asset_scope.h"
#include "platform/process.h"

namespace qv {
namespace {

// Runs a program to its end; its output goes where ours goes.
std::expected<ExitStatus, std::string> run(const std::filesystem::path& program, std::vector<std::string> args) {
  SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.out = options.err = Stdio::Inherit;
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

bool same_name(std::string_view entry, std::string_view wanted) {
  return is_valid_utf8(entry) && ascii_iequals(entry, wanted);
}

}  // namespace

ArchiveTools archive_tools() { return ArchiveTools{find_in_path("tar"), find_in_path("unzip")}; }

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  return extract_archive(archive, dest, archive_tools());
}

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                                 const ArchiveTools& tools) {
  // Absolute paths, so a name beginning with "-" never reads as an option.
  std::error_code ec;
  const std::string from = std::filesystem::absolute(archive, ec).string();
  const std::string into = std::filesystem::absolute(dest, ec).string();

  // As root, tar would otherwise give the files the owners recorded in the archive.
  if (tools.tar)
    if (auto done = run(*tools.tar, {"--no-same-owner", "-xf", from, "-C", into}); done && done->success()) return {};

  if (!tools.unzip) return std::unexpected(io_error_text(ENOENT));
  auto done = run(*tools.unzip, {"-o", "-q", from, "-d", into});
  if (!done) return std::unexpected(done.error());
  if (done->success()) return {};
  if (done->signal != 0)
    return std::unexpected("Couldn't extract the archive (signal: " + std::to_string(done->signal) + ").");
  return std::unexpected("Couldn't extract the archive (exit code: " + std::to_string(done->code) + ").");
}

std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name,
                                               uint8_t depth) {
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> folders;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto status = it->status(ec);  // follows a link
    if (ec) continue;
    if (std::filesystem::is_regular_file(status)) {
      if (same_name(it->path().filename().native(), name)) return it->path();
    } else if (std::filesystem::is_directory(status)) {
      folders.push_back(it->path());
    }
  }
  for (const auto& sub : folders)
    if (auto found = find_file(sub, name, depth - 1)) return found;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_extracted_file(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return std::nullopt;
  return find_file(folder, name, 5);
}

bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& entry) {
  std::error_code ec;
  const auto real_folder = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  const auto real_entry = std::filesystem::canonical(entry, ec);
  if (ec) return false;
  return path_within(real_entry, real_folder);
}

}  // namespace qv
