#pragma once
// The look at an archive before anything of it is written: what its entries are, where they would
// land and how much they would take. Read with libarchive, restricted to the one family of formats
// that the unpacker about to run reads, so the listing and the unpacking see the same entries.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// What an archive may hold. The largest real asset, the engine's, unpacks to a few GiB.
struct ArchiveLimits {
  uint64_t max_bytes = uint64_t{8} << 30;  // the regular files' sizes added up
  uint64_t max_entries = 100000;
};

enum class ArchiveFormat {
  Tar,  // ustar, pax and GNU tar, plain or through gzip, bzip2, xz, lzma, zstd or compress
  Zip,  // read by its central directory, as unzip reads it
};

struct ArchiveRefusal {
  bool unreadable = false;  // not an archive of that format, or broken: another unpacker may try
  std::string text;         // the refusal the user sees
};

// Reads every header and every byte of `archive` as `format`. Refused (never unreadable): an entry
// that is not a regular file, a folder or a link; a name that is absolute or holds ".."; a link
// whose target, taken from the link's own folder, leaves the top folder; an entry whose path, or
// a link whose target, passes through a link entry of the archive (before or after it), and a hard
// link to a link; more bytes or entries than `limits` allow (the announced size counts, so a
// sparse member is taken at its full size).
std::expected<void, ArchiveRefusal> check_archive_listing(const std::filesystem::path& archive, ArchiveFormat format,
                                                          const ArchiveLimits& limits);

// The refusal texts, shared with the check of what was unpacked.
std::string archive_unreadable_text(std::string_view reason);
std::string archive_entry_refused_text(std::string_view entry);
std::string archive_too_large_text(const ArchiveLimits& limits);
std::string archive_too_many_entries_text(const ArchiveLimits& limits);

}  // namespace qv
