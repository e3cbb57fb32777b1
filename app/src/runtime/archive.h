#pragma once
// Unpacking downloaded archives and finding files in what they unpacked.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/archive_listing.h"

namespace qv {

// The unpackers: `tar` first (GNU tar reads .tar.bz2 through bzip2 and .tar.zst through zstd),
// `unzip` for what tar refuses (zip). nullopt when the program is missing.
struct ArchiveTools {
  std::optional<std::filesystem::path> tar, unzip;
};
ArchiveTools archive_tools();  // both looked up on PATH

// Unpacks `archive` into the existing, empty folder `dest`. The archive is listed first (with
// libarchive, read as the unpacker that will take it reads it) and refused, with nothing written,
// when an entry is anything but a regular file, a folder or a link that stays inside the folder
// (absolute names and ".." included), or when it holds too much. Then `tar --no-same-owner
// --no-same-permissions -xf A -C D` (tar's own refusal of ".." and absolute members stays on:
// never -P), or for what tar cannot read `unzip -o -q A -d D`. What was unpacked is checked again
// and every file and folder gets the recorded mode cut by the umask (no set-id bits), so a root
// user gets no device, pipe or world-writable file from an archive. Every failure leaves `dest`
// empty, also one of the unpacker itself part-way.
// Texts: "Couldn't extract the archive: it could not be read ({reason}).", "Couldn't extract the
// archive: \"{entry}\" is not a regular file, folder or link inside its folder.", "Couldn't extract
// the archive: it would unpack to more than {8 GiB}.", "Couldn't extract the archive: it holds
// more than {N} entries.", the system's when unzip cannot start, "Couldn't extract the archive
// (exit code: N)." or "Couldn't extract the archive (signal: N).".
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                                 const ArchiveTools& tools, const ArchiveLimits& limits = {});

// A recorded mode as this program places it: permission bits only, cut by the process's umask, the
// owner always able to read and write it (and to enter a folder).
mode_t placed_mode(mode_t recorded, bool folder);

// The first file named `name` (letters A-Z compared without case, same length in bytes) in
// `folder` or up to `depth` - 1 levels below it. A folder's own files win over its subfolders',
// which are searched in listing order. Links are followed; none when depth is 0 or the folder
// cannot be listed.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name,
                                               uint8_t depth);
// find_file with depth 5 (the folder and four levels below), none when the folder does not exist,
// and only what lies inside the folder: a link whose real path leads out (to a file or a folder)
// is passed over, so nothing found there is ever run from outside.
std::optional<std::filesystem::path> find_extracted_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace qv
