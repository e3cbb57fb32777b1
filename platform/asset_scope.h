#pragma once
// The asset protocol's rule: which files outside the page the page may load. Only regular files
// whose real path lies inside one of the scope's folders ("$APPDATA/**", "$APPLOCALDATA/**").
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// %XX decoding; nullopt for a broken escape or a decoded NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// How a refused request is answered.
enum class AssetRefusal {
  NotFound,   // 404: no such file, outside the scope (the two look alike), or a malformed request
  Forbidden,  // 403: inside the scope, but not a regular file
};

// `encoded` is the percent-encoded absolute path (the part after "asset://localhost/"). The path
// is decoded and resolved (symbolic links and "..") before it is compared, component by component,
// with the resolved roots, so neither "<data>/../x" nor a link inside the data folder escapes it.
// A root whose name is not valid UTF-8 is also asked for by the spelling the page has of it, with
// U+FFFD for each odd byte (to_valid_utf8). Returns the resolved path of the file to serve.
std::expected<std::filesystem::path, AssetRefusal> resolve_asset(
    std::string_view encoded, const std::vector<std::filesystem::path>& roots);

// The folders that the scope's patterns allow: "$APPDATA/**" is every file at any depth below the
// data folder, "$APPLOCALDATA/**" below the local data folder, and either may name a sub-folder
// ("$APPDATA/recordings/**"). Any other form is refused with "unsupported asset scope pattern: {p}",
// so the configuration never claims a scope that the window does not keep.
std::expected<std::vector<std::filesystem::path>, std::string> scope_roots(const std::vector<std::string>& patterns,
                                                                          const std::filesystem::path& app_data,
                                                                          const std::filesystem::path& app_local_data);

}  // namespace qv
