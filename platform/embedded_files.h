#pragma once
// The page files compiled into the program: a table keyed by "/path", each file Brotli-compressed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

struct EmbeddedFile {
  std::string_view path;                 // from the page root, beginning with "/"
  std::span<const unsigned char> brotli;  // the compressed bytes
  std::size_t size;                      // the size once decompressed
};

// The page of this build (generated from the page's build folder; linked from qv_page).
std::span<const EmbeddedFile> embedded_page_files();

// The script hash of the page's module script, "'sha256-…'" (53 characters; "" for a page without
// one). The page is served without a content security policy, so nothing sends it.
std::string_view embedded_page_script_hash();

struct PageFile {
  std::string bytes;
  std::string mime;
};

// Looks a request path up: "/" means "/index.html"; a query or fragment is ignored. nullopt for a
// path that is not in the table (the fronts answer 404) or for a file that does not decompress.
std::optional<PageFile> lookup_page_file(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace qv
