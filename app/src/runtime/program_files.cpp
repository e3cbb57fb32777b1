/*
 * Copies files out of an unpacked archive into their place. place_file writes each copy under a
 * ".partial" name, resets its mode through placed_mode and renames it over the target.
 * copy_dir_all walks a single folder level and hands each qualifying file to the FlatCopy's
 * copier, which is place_file by default; the skipped program is left for the caller to place
 * afterwards.
 */
#include "runtime/program_files.h"

#include "common/io_error.h"
#include "runtime/archive.h"

namespace qv {

namespace fs = std::filesystem;

std::expected<void, std::string> place_file(const fs::path& from, const fs::path& to) {
  fs::path temp = to;
  temp += ".partial";
  std::error_code ec;
  // overwrite_existing lets a ".partial" left behind by an earlier broken copy be replaced instead
  // of failing.
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  // The copy carries the source's mode; what an archive recorded never passes the umask.
  if (!ec) {
    const auto recorded = static_cast<mode_t>(fs::status(temp, ec).permissions());
    if (!ec) fs::permissions(temp, static_cast<fs::perms>(placed_mode(recorded, false)), ec);
  }
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    std::error_code ignored;
    // Each failed step removes the temporary file; a removal error is dropped, so the first
    // error's text is the one returned.
    fs::remove(temp, ignored);
    return std::unexpected(io_error_text(ec));
  }
  return {};
}

std::expected<void, std::string> copy_dir_all(const fs::path& source, const fs::path& dest, const FlatCopy& rules) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  // A failed step ends the iteration with `ec` set.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code kind;
    // An entry whose kind cannot be read counts as not a regular file and is passed over.
    if (!it->is_regular_file(kind)) continue;
    const fs::path name = it->path().filename();
    // The skip name is compared against the whole file name; lies_inside bounds each entry by
    // rules.root.
    if (name == rules.skip || !lies_inside(rules.root, it->path())) continue;
    if (auto copied = rules.copy(it->path(), dest / name); !copied) return copied;
  }
  // Reached when the loop ends, either normally or because increment set `ec`.
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

}  // namespace qv
