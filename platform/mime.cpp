/*
 * Maps a path to a media type by its last extension, scanning a fixed table after lowercasing the
 * extension's ASCII letters.
 */
#include "platform/mime.h"

#include <array>
#include <utility>

namespace qv {

std::string mime_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"txt", "text/plain"},        {"md", "text/markdown"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"webp", "image/webp"},       {"woff2", "font/woff2"},      {"woff", "font/woff"},
      {"ttf", "font/ttf"},          {"wav", "audio/wav"},         {"wave", "audio/wav"},
      {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},         {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},         {"opus", "audio/ogg"},        {"flac", "audio/flac"},
      {"webm", "audio/webm"},
  }};
  // Only the last path component is searched for a dot, so "a.b/file" has no extension.
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // Examples: "dir/README" has no dot and gets the fallback; "x.tar.gz" is looked up as "gz",
  // which is not listed; "file." yields an empty extension and the fallback; ".png" yields "png",
  // so image/png.
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // ASCII-only lowercasing, so "Photo.JPG" matches "jpg" and other bytes stay as they are.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

}  // namespace qv
