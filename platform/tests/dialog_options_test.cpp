/*
 * Tests the dialog helpers the page relies on: reading a request tree into options, building
 * case-blind glob patterns, shaping the answer, and picking a download name that never clashes.
 */
#include "platform/dialog_options.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qv {
namespace {

TEST(DialogOptions, ReadsWhatThePageSends) {
  auto r = read_dialog_request(Json::parse(
      R"({"title":"Import","multiple":false,"directory":false,"filters":[{"name":"Audio","extensions":["wav","MP3"]}]})"));
  EXPECT_EQ(r.options.title, "Import");
  EXPECT_FALSE(r.multiple);
  ASSERT_EQ(r.options.filters.size(), 1u);
  EXPECT_EQ(r.options.filters[0].name, "Audio");
  EXPECT_EQ(r.options.filters[0].extensions, (std::vector<std::string>{"wav", "MP3"}));
  // Fields of the wrong type fall back to defaults: a numeric title reads as empty, and a string
  // multiple reads as false.
  auto odd = read_dialog_request(Json::parse(R"({"title":5,"multiple":"yes","filters":[3,{"name":1}]})"));
  EXPECT_EQ(odd.options.title, "");
  EXPECT_FALSE(odd.multiple);
  EXPECT_EQ(read_dialog_request(Json("x")).options.filters.size(), 0u);
}

TEST(DialogOptions, PatternsIgnoreLetterCase) {
  EXPECT_EQ(case_insensitive_glob("wav"), "*.[wW][aA][vV]");
  EXPECT_EQ(case_insensitive_glob("MP3"), "*.[mM][pP]3");
  // Digits get no brackets, while a '*' is bracketed so it matches only itself.
  EXPECT_EQ(case_insensitive_glob("a*"), "*.[aA][*]");
}

TEST(DialogOptions, Answers) {
  // With no pick the answer is null; one pick without multiple is a bare string.
  EXPECT_EQ(dialog_answer({}, false), Json(nullptr));
  EXPECT_EQ(dialog_answer({"/a.wav"}, false), Json("/a.wav"));
  EXPECT_EQ(dialog_answer({"/a.wav", "/b.wav"}, true), Json::parse(R"(["/a.wav","/b.wav"])"));
}

TEST(DownloadName, NeverOverwrites) {
  test::TempDir dir;
  EXPECT_EQ(free_download_path(dir.path(), "notes.md"), dir / "notes.md");
  test::write_file(dir / "notes.md", "x");
  EXPECT_EQ(free_download_path(dir.path(), "notes.md"), dir / "notes (1).md");
  test::write_file(dir / "notes (1).md", "x");
  EXPECT_EQ(free_download_path(dir.path(), "notes.md"), dir / "notes (2).md");
  auto promised = [&](const std::filesystem::path& p) { return p == dir / "notes (2).md"; };
  // A path the predicate reports as promised counts as taken, so the number moves on to (3).
  EXPECT_EQ(free_download_path(dir.path(), "notes.md", promised), dir / "notes (3).md");
  // A name that would leave the folder, or an empty one, becomes download.
  EXPECT_EQ(free_download_path(dir.path(), "../../etc/passwd"), dir / "download");
  EXPECT_EQ(free_download_path(dir.path(), ""), dir / "download");
}

}  // namespace
}  // namespace qv
