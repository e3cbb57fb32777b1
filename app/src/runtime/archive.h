#pragma once
// Unpacking downloaded archives and finding files in what they unpacked.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The unpackers: `tar` first (GNU tar reads .tar.bz2 through bzip2 and .tar.zst through zstd),
// `unzip` for what tar refuses (zip). nullopt when the program is missing.
struct ArchiveTools {
  std::optional<std::filesystem::path> tar, unzip;
};
ArchiveTools archive_tools();  // both looked up on PATH

// Unpacks `archive` into the existing folder `dest`: `tar --no-same-owner -xf A -C D` (tar's own
// refusal of ".." and absolute members stays on: never -P), else `unzip -o -q A -d D`. Texts: the
// system's when unzip cannot start, "Couldn't extract the archive (exit code: N)." or
// "Couldn't extract the archive (signal: N).".
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                                 const ArchiveTools& tools);

// The first file named `name` (letters A-Z compared without case, same length in bytes) in
// `folder` or up to `depth` - 1 levels below it. A folder's own files win over its subfolders',
// which are searched in listing order. Links are followed; none when depth is 0 or the folder
// cannot be listed.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name,
                                               uint8_t depth);
// find_file with depth 5 (the folder and four levels below), none when the folder does not exist.
std::optional<std::filesystem::path> find_extracted_file(const std::filesystem::path& folder, std::string_view name);

// Whether `entry`'s real path (links and ".." resolved) lies inside `folder`'s real path, compared
// component by component. A file taken out of an extraction folder must pass this: an archive may
// carry a link to any file of this computer.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& entry);

}  // namespace qv
