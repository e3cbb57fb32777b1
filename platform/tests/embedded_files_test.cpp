/*
 * Tests lookup in the table of embedded page files, which decompresses Brotli entries and types
 * them by extension, and the MIME table on its own.
 */
#include "platform/embedded_files.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/mime.h"
#include "tests/support/brotli_pack.h"

namespace qv {
namespace {

using test::brotli_pack;

TEST(EmbeddedTable, LooksUpDecompressesAndTypes) {
  std::string html = "<!doctype html><title>Quenlivar</title>", js = "export const a = 1;";
  auto h = brotli_pack(html), j = brotli_pack(js), bad = brotli_pack("x");
  // Flipping the last byte corrupts the stream, so decoding this entry must fail and its lookup
  // must return nothing.
  bad.back() ^= 0xff;
  std::vector<EmbeddedFile> table = {
      {"/index.html", h, html.size()},
      {"/assets/index-AbC.js", j, js.size()},
      {"/broken.css", bad, 1},
  };
  // The root, an empty path, a query and a fragment all reach the index page.
  for (const char* path : {"/", "", "/index.html", "/?x=1", "/index.html#top"}) {
    auto f = lookup_page_file(table, path);
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(f->bytes, html);
    EXPECT_EQ(f->mime, "text/html");
  }
  auto f = lookup_page_file(table, "/assets/index-AbC.js");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bytes, js);
  EXPECT_EQ(f->mime, "text/javascript");
  EXPECT_FALSE(lookup_page_file(table, "/assets/missing.js"));
  // Lookup matches paths exactly, letter case included, unlike MIME typing.
  EXPECT_FALSE(lookup_page_file(table, "/INDEX.HTML"));
  EXPECT_FALSE(lookup_page_file(table, "/broken.css"));
}

TEST(Mime, ByExtensionIgnoringCase) {
  EXPECT_EQ(mime_for_path("/a/b.WAV"), "audio/wav");
  EXPECT_EQ(mime_for_path("x.woff2"), "font/woff2");
  EXPECT_EQ(mime_for_path("style.css"), "text/css");
  // The dot in the folder name is not taken as an extension.
  EXPECT_EQ(mime_for_path("/dir.v2/noext"), "application/octet-stream");
  EXPECT_EQ(mime_for_path("a.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace qv
