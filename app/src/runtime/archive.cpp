#include "runtime/archive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/io_error.h"
#include "common/text.h"
#include "platform/asset_scope.h"
#include "platform/process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Runs a program to its end; its output goes where ours goes.
std::expected<ExitStatus, std::string> run(const fs::path& program, std::vector<std::string> args) {
  SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.out = options.err = Stdio::Inherit;
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

std::string failed_text(const ExitStatus& status) {
  if (status.signal != 0) return "Couldn't extract the archive (signal: " + std::to_string(status.signal) + ").";
  return "Couldn't extract the archive (exit code: " + std::to_string(status.code) + ").";
}

bool same_name(std::string_view entry, std::string_view wanted) {
  return is_valid_utf8(entry) && ascii_iequals(entry, wanted);
}

// The process's umask, read without setting it (umask() would change it for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
}

mode_t placed_mode(mode_t recorded, bool folder, mode_t mask) {
  return ((recorded & 0777) & ~mask) | (folder ? 0700 : 0600);
}

// Removes everything inside `folder`, ignoring failures: a refused archive leaves nothing behind.
void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// What the unpacker wrote, checked once more against the rules of the listing (whatever it made of
// the archive), with each file's and folder's mode settled.
std::expected<void, std::string> settle_unpacked(const fs::path& dest, const ArchiveLimits& limits) {
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  const mode_t mask = current_umask();
  uint64_t entries = 0, bytes = 0;
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    if (++entries > limits.max_entries) return std::unexpected(archive_too_many_entries_text(limits));
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(io_error_text(errno));
    const std::string shown = it->path().lexically_relative(dest).string();
    if (S_ISLNK(st.st_mode)) {
      std::error_code link_ec;
      const fs::path real = fs::weakly_canonical(it->path(), link_ec);
      if (link_ec || !path_within(real, root)) return std::unexpected(archive_entry_refused_text(shown));
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(archive_entry_refused_text(shown));
    if (S_ISREG(st.st_mode) && (bytes += static_cast<uint64_t>(st.st_size)) > limits.max_bytes)
      return std::unexpected(archive_too_large_text(limits));
    // Before a folder is entered, so one recorded without the owner's access can still be walked.
    if (::chmod(it->path().c_str(), placed_mode(st.st_mode, S_ISDIR(st.st_mode), mask)) != 0)
      return std::unexpected(io_error_text(errno));
  }
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

std::expected<void, std::string> settled(const fs::path& dest, const ArchiveLimits& limits) {
  auto checked = settle_unpacked(dest, limits);
  if (!checked) empty_folder(dest);
  return checked;
}

}  // namespace

mode_t placed_mode(mode_t recorded, bool folder) { return placed_mode(recorded, folder, current_umask()); }

ArchiveTools archive_tools() { return ArchiveTools{find_in_path("tar"), find_in_path("unzip")}; }

std::expected<void, std::string> extract_archive(const fs::path& archive, const fs::path& dest) {
  return extract_archive(archive, dest, archive_tools());
}

std::expected<void, std::string> extract_archive(const fs::path& archive, const fs::path& dest,
                                                 const ArchiveTools& tools, const ArchiveLimits& limits) {
  // Absolute paths, so a name beginning with "-" never reads as an option.
  std::error_code ec;
  const std::string from = fs::absolute(archive, ec).string();
  const std::string into = fs::absolute(dest, ec).string();

  // tar first, for what it reads; a refusal of the listing is final, whichever unpacker would run.
  std::optional<ExitStatus> tar_failed;
  if (tools.tar) {
    auto listed = check_archive_listing(archive, ArchiveFormat::Tar, limits);
    if (!listed && !listed.error().unreadable) return std::unexpected(listed.error().text);
    if (listed) {
      // As root, tar would otherwise give the files the owners and modes recorded in the archive.
      auto done = run(*tools.tar, {"--no-same-owner", "--no-same-permissions", "-xf", from, "-C", into});
      if (done && done->success()) return settled(dest, limits);
      if (done) tar_failed = *done;
    }
  }

  auto listed = check_archive_listing(archive, ArchiveFormat::Zip, limits);
  if (!listed) {
    // Not a zip either: when tar took it and failed, that failure is the one to tell.
    if (listed.error().unreadable && tar_failed) return std::unexpected(failed_text(*tar_failed));
    return std::unexpected(listed.error().text);
  }
  if (!tools.unzip) return std::unexpected(io_error_text(ENOENT));
  auto done = run(*tools.unzip, {"-o", "-q", from, "-d", into});
  if (!done) return std::unexpected(done.error());
  if (!done->success()) return std::unexpected(failed_text(*done));
  return settled(dest, limits);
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
