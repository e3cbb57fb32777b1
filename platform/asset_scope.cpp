#include "platform/asset_scope.h"

#include <sys/stat.h>

#include "common/path_inside.h"
#include "common/text.h"

namespace qv {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::expected<std::vector<std::filesystem::path>, std::string> scope_roots(const std::vector<std::string>& patterns,
                                                                          const std::filesystem::path& app_data,
                                                                          const std::filesystem::path& app_local_data) {
  constexpr std::string_view kEvery = "/**";
  const std::pair<std::string_view, const std::filesystem::path*> vars[] = {{"$APPDATA", &app_data},
                                                                            {"$APPLOCALDATA", &app_local_data}};
  std::vector<std::filesystem::path> roots;
  for (const auto& pattern : patterns) {
    auto refused = std::unexpected("unsupported asset scope pattern: " + pattern);
    std::string_view rest = pattern;
    if (!rest.ends_with(kEvery)) return refused;
    rest.remove_suffix(kEvery.size());
    const std::filesystem::path* base = nullptr;
    for (const auto& [name, folder] : vars) {
      if (rest.starts_with(name) && (rest.size() == name.size() || rest[name.size()] == '/')) {
        base = folder;
        rest.remove_prefix(name.size());
      }
    }
    if (!base) return refused;
    std::filesystem::path root = *base;
    for (const auto& part : std::filesystem::path(std::string(rest)).relative_path()) {
      if (part.empty()) continue;
      if (part == ".." || part == "." || part.string().find_first_of("*?[") != std::string::npos) return refused;
      root /= part;
    }
    roots.push_back(root);
  }
  return roots;
}

namespace {

// Where a request may lie on disk. The page knows a root whose name is not valid UTF-8 only by its
// text, each odd byte written as U+FFFD (paths reach it as JSON); a request that begins with that
// spelling of a root, up to a whole component, means the root's own bytes followed by the rest.
// Those come first, then the path as it was asked for. Each is then resolved and checked like any
// request, so the spelling reaches nothing but files inside the roots.
std::vector<std::filesystem::path> places_on_disk(const std::string& requested,
                                                  const std::vector<std::filesystem::path>& roots) {
  std::vector<std::filesystem::path> places;
  for (const auto& root : roots) {
    const std::string& bytes = root.native();
    const std::string shown = to_valid_utf8(bytes);
    if (shown == bytes || !requested.starts_with(shown)) continue;
    const bool whole = shown.ends_with('/') || requested.size() == shown.size() || requested[shown.size()] == '/';
    if (whole) places.emplace_back(bytes + requested.substr(shown.size()));
  }
  places.emplace_back(requested);
  return places;
}

std::expected<std::filesystem::path, AssetRefusal> resolve_inside(const std::filesystem::path& requested,
                                                                  const std::vector<std::filesystem::path>& roots) {
  std::error_code ec;
  auto real = std::filesystem::canonical(requested, ec);
  if (ec) return std::unexpected(AssetRefusal::NotFound);

  bool inside = false;
  for (const auto& root : roots)
    if (lies_inside(root, real)) inside = true;
  // Answered like a missing file: whether a path outside exists is none of the asker's business.
  if (!inside) return std::unexpected(AssetRefusal::NotFound);

  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return std::unexpected(AssetRefusal::NotFound);
  if (!S_ISREG(st.st_mode)) return std::unexpected(AssetRefusal::Forbidden);
  return real;
}

}  // namespace

std::expected<std::filesystem::path, AssetRefusal> resolve_asset(
    std::string_view encoded, const std::vector<std::filesystem::path>& roots) {
  if (auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos)
    encoded = encoded.substr(0, cut);
  auto decoded = percent_decode(encoded);
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return std::unexpected(AssetRefusal::NotFound);

  std::optional<AssetRefusal> first_refusal;
  for (const auto& place : places_on_disk(*decoded, roots)) {
    auto found = resolve_inside(place, roots);
    if (found) return found;
    if (!first_refusal) first_refusal = found.error();
  }
  return std::unexpected(*first_refusal);
}

}  // namespace qv
