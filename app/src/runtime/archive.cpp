#include "runtime/archive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/io_error.h"
#include "common/path_inside.h"
#include "common/text.h"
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

// Removes everything inside `folder` (links themselves, never what they lead to), ignoring
// failures: a failed extraction leaves nothing behind.
void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      // One unpacked without the owner's access could not be listed and emptied.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      empty_folder(it->path());
    }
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

// find_file; with a `root` (a real path), a link whose real path lies outside it is passed over,
// whether it leads to a file or a folder.
std::optional<fs::path> find_below(const fs::path& folder, std::string_view name, uint8_t depth, const fs::path* root) {
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto status = it->status(ec);  // follows a link
    if (ec) continue;
    std::error_code real_ec;
    if (root && it->is_symlink(real_ec) && !path_within(fs::canonical(it->path(), real_ec), *root)) continue;
    if (fs::is_regular_file(status)) {
      if (same_name(it->path().filename().native(), name)) return it->path();
    } else if (fs::is_directory(status)) {
      folders.push_back(it->path());
    }
  }
  for (const auto& sub : folders)
    if (auto found = find_below(sub, name, depth - 1, root)) return found;
  return std::nullopt;
}

// extract_archive, leaving `dest` as it found it (empty) on a failure.
std::expected<void, std::string> unpack(const fs::path& archive, const fs::path& dest, const ArchiveTools& tools,
                                        const ArchiveLimits& limits) {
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
      if (done && done->success()) return settle_unpacked(dest, limits);
      if (done) tar_failed = *done;
      // What tar placed before it stopped is not left for unzip to mix with.
      empty_folder(dest);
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
  return settle_unpacked(dest, limits);
}

}  // namespace

mode_t placed_mode(mode_t recorded, bool folder) { return placed_mode(recorded, folder, current_umask()); }

ArchiveTools archive_tools() { return ArchiveTools{find_in_path("tar"), find_in_path("unzip")}; }

std::expected<void, std::string> extract_archive(const fs::path& archive, const fs::path& dest) {
  return extract_archive(archive, dest, archive_tools());
}

std::expected<void, std::string> extract_archive(const fs::path& archive, const fs::path& dest,
                                                 const ArchiveTools& tools, const ArchiveLimits& limits) {
  auto done = unpack(archive, dest, tools, limits);
  if (!done) empty_folder(dest);
  return done;
}

std::optional<fs::path> find_file(const fs::path& folder, std::string_view name, uint8_t depth) {
  return find_below(folder, name, depth, nullptr);
}

std::optional<fs::path> find_extracted_file(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return find_below(folder, name, 5, &root);
}

}  // namespace qv
