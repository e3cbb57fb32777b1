/*
 * Tests whether a path stays inside a folder, either lexically by whole components or after
 * resolving both real paths on disk, and checks single entry names.
 */
#include "common/path_inside.h"

#include <climits>
#include <system_error>

namespace qv {

bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  // Walks both paths in step, and each root component must match the path's at the same place:
  // "/a/b" lies within "/a", while "/ab" does not ("ab" differs from "a").
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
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
