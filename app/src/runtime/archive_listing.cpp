#include "runtime/archive_listing.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/text.h"

namespace qv {
namespace {

constexpr size_t kShownNameBytes = 200;
constexpr size_t kReadBlockBytes = 65536;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? text : "unknown error";
}

// The folders and name an archive path leads through, "." left out; nullopt when it is absolute or
// climbs with "..". A backslash counts as a separator too: some zip writers use it, and some
// unpackers honour it.
std::optional<std::vector<std::string_view>> inside_components(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t sep = path.find_first_of("/\\");
    const std::string_view part = path.substr(0, sep);
    path.remove_prefix(sep == std::string_view::npos ? path.size() : sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

// "a/b/" for {"a", "b"}: every folder of a path is a prefix of it ending in "/".
std::string joined(const std::vector<std::string_view>& parts) {
  std::string path;
  for (const auto part : parts) (path += part) += '/';
  return path;
}

// The folders that a link at `link` (inside components) pointing to `target` passes through on
// its way, read from the link's own folder step by step (where it ends is not among them); nullopt
// when it leaves the top folder.
std::optional<std::vector<std::string>> link_walk(const std::vector<std::string_view>& link, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return std::nullopt;
  std::vector<std::string_view> at(link.begin(), link.end() - (link.empty() ? 0 : 1));
  std::vector<std::string> passed;
  while (!target.empty()) {
    const size_t sep = target.find_first_of("/\\");
    const std::string_view part = target.substr(0, sep);
    target.remove_prefix(sep == std::string_view::npos ? target.size() : sep + 1);
    if (part.empty() || part == ".") continue;
    if (!at.empty()) passed.push_back(joined(at));  // a step taken inside it
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
  return passed;
}

const char* name_of(archive_entry* e) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return utf8;
  const char* raw = archive_entry_pathname(e);
  return raw ? raw : "";
}

// A path through a link leads wherever the link points, not where its names say: each link may
// stay inside on its own, and a chain of them still lead out. So no entry may pass through a link,
// whether the link comes before or after it: the check waits for the whole listing.
class LinkPassages {
 public:
  void add_link(const std::vector<std::string_view>& parts) { links_.insert(joined(parts)); }
  // `path` (joined) is reached through each of its folders, and also through itself when
  // `itself`, and through every one of `folders`.
  void add(std::string_view shown, std::string path, bool itself, std::vector<std::string> folders = {}) {
    passages_.push_back({std::string(shown), std::move(path), itself, std::move(folders)});
  }
  std::optional<std::string> refusal() const {
    for (const auto& p : passages_) {
      for (size_t sep = p.path.find('/'); sep != std::string::npos; sep = p.path.find('/', sep + 1))
        if ((p.itself || sep + 1 < p.path.size()) && links_.contains(p.path.substr(0, sep + 1)))
          return archive_entry_refused_text(p.shown);
      for (const auto& folder : p.folders)
        if (links_.contains(folder)) return archive_entry_refused_text(p.shown);
    }
    return std::nullopt;
  }

 private:
  struct Passage {
    std::string shown, path;
    bool itself;
    std::vector<std::string> folders;
  };
  std::set<std::string> links_;
  std::vector<Passage> passages_;
};

// Whether one entry may be unpacked; its text when not. Where it passes goes to `passages`.
std::optional<std::string> entry_refusal(archive_entry* e, LinkPassages& passages) {
  const std::string_view name = name_of(e);
  const auto parts = inside_components(name);
  if (!parts) return archive_entry_refused_text(name);
  if (const char* target = archive_entry_hardlink(e)) {
    // A hard link names another member of the archive, which must not be a link either: linked
    // into another folder, its relative target would be read from there.
    const auto linked = inside_components(target);
    if (!linked || linked->empty()) return archive_entry_refused_text(name);
    passages.add(name, joined(*parts), false);
    passages.add(name, joined(*linked), true);
    return std::nullopt;
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFDIR:
      passages.add(name, joined(*parts), false);
      return std::nullopt;
    case AE_IFREG:
      if (parts->empty()) return archive_entry_refused_text(name);
      passages.add(name, joined(*parts), false);
      return std::nullopt;
    case AE_IFLNK: {
      const char* target = archive_entry_symlink_utf8(e);
      if (!target) target = archive_entry_symlink(e);
      auto walk = parts->empty() || !target ? std::nullopt : link_walk(*parts, target);
      if (!walk) return archive_entry_refused_text(name);
      passages.add_link(*parts);
      passages.add(name, joined(*parts), false, std::move(*walk));
      return std::nullopt;
    }
    default: return archive_entry_refused_text(name);  // devices, pipes, sockets, anything unknown
  }
}

std::string size_text(uint64_t bytes) {
  if (bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string archive_unreadable_text(std::string_view reason) {
  return "Couldn't extract the archive: it could not be read (" + std::string(reason) + ").";
}

std::string archive_entry_refused_text(std::string_view entry) {
  std::string shown = to_valid_utf8(entry.substr(0, kShownNameBytes));
  if (entry.size() > kShownNameBytes) shown += "\u2026";
  return "Couldn't extract the archive: \"" + shown + "\" is not a regular file, folder or link inside its folder.";
}

std::string archive_too_large_text(const ArchiveLimits& limits) {
  return "Couldn't extract the archive: it would unpack to more than " + size_text(limits.max_bytes) + ".";
}

std::string archive_too_many_entries_text(const ArchiveLimits& limits) {
  return "Couldn't extract the archive: it holds more than " + std::to_string(limits.max_entries) + " entries.";
}

std::expected<void, ArchiveRefusal> check_archive_listing(const std::filesystem::path& path, ArchiveFormat format,
                                                          const ArchiveLimits& limits) {
  ArchiveReader reader(archive_read_new());
  archive* a = reader.get();
  if (!a) return std::unexpected(ArchiveRefusal{true, archive_unreadable_text("out of memory")});
  if (format == ArchiveFormat::Tar) {
    // The compressions GNU tar recognises by itself, none through an outside program.
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_compress(a);
    archive_read_support_format_tar(a);
  } else {
    archive_read_support_format_zip_seekable(a);
  }
  auto unreadable = [&] { return std::unexpected(ArchiveRefusal{true, archive_unreadable_text(error_of(a))}); };
  if (archive_read_open_filename(a, path.c_str(), kReadBlockBytes) != ARCHIVE_OK) return unreadable();

  uint64_t entries = 0, announced = 0, read = 0;
  LinkPassages passages;
  auto refused = [](std::string text) { return std::unexpected(ArchiveRefusal{false, std::move(text)}); };
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unreadable();
    if (++entries > limits.max_entries) return refused(archive_too_many_entries_text(limits));
    if (auto refusal = entry_refusal(e, passages)) return refused(std::move(*refusal));
    // The size as announced: a sparse member counts with its holes, as a copy of it would.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) announced += static_cast<uint64_t>(archive_entry_size(e));
    if (announced > limits.max_bytes) return refused(archive_too_large_text(limits));
    // And the bytes themselves, so data that outgrows what its header said is caught too, and a
    // broken archive shows before anything of it is written.
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(a, &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return unreadable();
      read += size;
      if (read > limits.max_bytes) return refused(archive_too_large_text(limits));
    }
  }
  if (auto refusal = passages.refusal()) return refused(std::move(*refusal));
  return {};
}

}  // namespace qv
