/*
 * Finds a request path in the embedded table and Brotli-decompresses its bytes into a buffer sized
 * from the table's recorded size. The result is paired with a MIME type chosen from the path.
 */
#include "platform/embedded_files.h"

#include <brotli/decode.h>

#include "platform/mime.h"

namespace qv {

std::optional<PageFile> lookup_page_file(std::span<const EmbeddedFile> table, std::string_view path) {
  // "/app.js?v=2#top" becomes "/app.js", and "?x" becomes "", which the next line maps to the
  // index.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& f : table) {
    if (f.path != path) continue;
    PageFile out;
    out.bytes.resize(f.size);
    size_t n = f.size;
    auto rc = BrotliDecoderDecompress(f.brotli.size(), f.brotli.data(), &n,
                                      reinterpret_cast<uint8_t*>(out.bytes.data()));
    // A decoder failure, or output of another length than recorded, gives nullopt, just as an
    // unknown path does.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != f.size) return std::nullopt;
    out.mime = mime_for_path(path);
    return out;
  }
  return std::nullopt;
}

}  // namespace qv
