/*
 * Turns the page's dialog arguments into a DialogRequest and builds GTK glob patterns that ignore
 * letter case. It also shapes the chosen paths into the page's JSON reply and picks a download
 * name that collides with nothing on disk or already reserved. The four functions share no state.
 */
#include "platform/dialog_options.h"

#include <cctype>

namespace qv {

DialogRequest read_dialog_request(const Json& args) {
  DialogRequest r;
  // Null, arrays or any other non-object give every default.
  if (!args.is_object()) return r;
  if (auto t = args.find("title"); t != args.end() && t->is_string()) r.options.title = t->get<std::string>();
  if (auto m = args.find("multiple"); m != args.end() && m->is_boolean()) r.multiple = m->get<bool>();
  if (auto d = args.find("directory"); d != args.end() && d->is_boolean()) r.directory = d->get<bool>();
  if (auto f = args.find("filters"); f != args.end() && f->is_array()) {
    for (const auto& item : *f) {
      // Non-object items are skipped. An object lacking name and extensions still adds a filter
      // with both empty.
      if (!item.is_object()) continue;
      FileFilter filter;
      if (auto n = item.find("name"); n != item.end() && n->is_string()) filter.name = n->get<std::string>();
      if (auto e = item.find("extensions"); e != item.end() && e->is_array())
        for (const auto& ext : *e)
          if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      r.options.filters.push_back(std::move(filter));
    }
  }
  return r;
}

// For example, "mp3" gives "*.[mM][pP]3". Reading bytes as unsigned char keeps values above 127
// valid for isalpha.
std::string case_insensitive_glob(const std::string& extension) {
  std::string out = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Json dialog_answer(const std::vector<std::string>& chosen, bool multiple) {
  if (chosen.empty()) return nullptr;
  // Without multiple only the first path is returned, even if more were chosen.
  if (!multiple) return chosen.front();
  Json list = Json::array();
  for (const auto& p : chosen) list.push_back(p);
  return list;
}

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& suggested,
                                         const std::function<bool(const std::filesystem::path&)>& reserved) {
  std::filesystem::path name = std::filesystem::path(suggested).filename();
  std::string base = name.string();
  // Any '/' in the suggestion discards it wholly, though filename() would have kept its last part.
  if (base.empty() || base == "." || base == ".." || suggested.find('/') != std::string::npos) base = "download";
  auto taken = [&](const std::filesystem::path& p) {
    std::error_code ec;
    // symlink_status makes a dangling link count as taken.
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) || (reserved && reserved(p));
  };
  std::filesystem::path first = folder / base;
  if (!taken(first)) return first;
  // The number goes before the last extension: "call.tar.gz" gives "call.tar (1).gz", while
  // ".bashrc" has no extension and gives ".bashrc (1)".
  auto stem = std::filesystem::path(base).stem().string();
  auto ext = std::filesystem::path(base).extension().string();
  // There is no upper bound; the loop ends at the first free number.
  for (int n = 1;; ++n) {
    auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace qv
