/*
 * Tests turning a meeting into plain text or Markdown, and writing its Markdown copy into the data
 * folder's transcripts directory. export_text is checked for timestamps, speaker labels and format
 * choice. write_transcript_markdown is checked for replacing the copy, a missing folder, folders
 * that cannot be flushed, and writes cut off by a file-size limit. export_meeting is checked for
 * lookup in a real library and for its JSON answer.
 */
#include "core/export.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "app_state.h"
#include "core/library.h"
#include "tests/support/fake_shell.h"
#include "tests/support/disk_faults.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

using test::read_file;
using test::TempDir;

// The fixed id "abc" makes every written copy land at transcripts/abc.md.
Meeting with_segments(std::vector<Segment> segments, std::string notes = "") {
  Meeting m;
  m.id = "abc";
  m.segments = std::move(segments);
  m.summary_md = std::move(notes);
  return m;
}

TEST(Export, TimesAndLabels) {
  struct Case {
    uint64_t start;
    std::string speaker, text, line;
  } cases[] = {
      {0, "", "a", "[00:00] a"},
      {59'999, "", "a", "[00:59] a"},
      {3'600'000, "", "a", "[60:00] a"},
      {6'000'000, "", "a", "[100:00] a"},
      {65'400, "mic", " Hello", "[01:05] [this computer] Hello"},
      {0, "system", "a\u3000", "[00:00] [call] a"},
      {0, "1", "a", "[00:00] [1] a"},
      {0, "Mic", "a", "[00:00] [Mic] a"},
      {0, "", "   ", "[00:00] "},
  };
  // Start times are milliseconds shown as minutes:seconds, and minutes are not capped: 3'600'000
  // gives [60:00] and 6'000'000 gives [100:00]. "mic" and "system" map to fixed labels, while
  // other speakers appear as written with their case kept. Text is trimmed, including the
  // ideographic space, so "   " leaves just "[00:00] ".
  for (const auto& c : cases)
    EXPECT_EQ(export_text(with_segments({{c.start, c.start + 1, c.text, c.speaker}}), "txt"),
              "Meeting\n\n" + c.line + "\n\n\n")
        << c.line;
}

TEST(Export, PlainTextExampleIsExact) {
  Meeting m = with_segments({{65'400, 70'000, " Hello", "mic"}, {3'723'000, 3'724'000, "Thanks", "2"}}, "Done");
  EXPECT_EQ(export_text(m, "txt"), "Meeting\n\n[01:05] [this computer] Hello\n[62:03] [2] Thanks\n\nDone\n");
  EXPECT_EQ(export_text(m, "md"),
            "# Meeting\n\n## Transcript\n\n[01:05] [this computer] Hello\n[62:03] [2] Thanks\n\n## Notes\n\nDone\n");
}

// Only an exact lowercase "txt" picks plain text; "TXT", "text" and an empty format all fall back
// to Markdown. With no segments, the raw transcript is used untrimmed.
TEST(Export, EmptyMeetingAndOtherFormatsAreMarkdown) {
  Meeting empty = with_segments({});
  for (const char* format : {"md", "TXT", "text", ""})
    EXPECT_EQ(export_text(empty, format), "# Meeting\n\n## Transcript\n\n\n\n## Notes\n\n\n") << format;
  Meeting raw = with_segments({});
  raw.transcript = "  spoken words \n";
  EXPECT_EQ(export_text(raw, "txt"), "Meeting\n\n  spoken words \n\n\n\n");
}

// The first write fails with the OS error and must not create the folder. The later writes go from
// longer to shorter text, so the final read shows that no tail of the longer copy is left.
TEST(Export, TranscriptCopyIsReplacedAndTheFolderNotCreated) {
  TempDir dir;
  Meeting m = with_segments({{0, 1, "first", ""}});
  auto missing = write_transcript_markdown(dir.path(), m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "transcripts"));

  std::filesystem::create_directory(dir / "transcripts");
  ASSERT_TRUE(write_transcript_markdown(dir.path(), m));
  m.segments = {{0, 1, "second, longer text", ""}};
  ASSERT_TRUE(write_transcript_markdown(dir.path(), m));
  m.segments = {{0, 1, "3rd", ""}};
  ASSERT_TRUE(write_transcript_markdown(dir.path(), m));
  EXPECT_EQ(read_file(dir / "transcripts" / "abc.md"), export_text(m, "md"));
}

// On a file system that cannot flush folders the copy is written all the same; the log names the
// folder.
TEST(Export, ACopyIsWrittenWhereFoldersCannotBeFlushed) {
  TempDir dir;
  std::filesystem::create_directory(dir / "transcripts");
  const Meeting m = with_segments({{0, 1, "kept", ""}});
  test::FoldersCannotBeFlushed folders;
  ASSERT_EQ(write_transcript_markdown(dir.path(), m), (std::expected<void, std::string>()));
  EXPECT_EQ(read_file(dir / "transcripts" / "abc.md"), export_text(m, "md"));
  // The flush failure is only logged, with the folder path and the OS error, in logs/quenlivar.log
  // under the data folder; the write itself still succeeds.
  EXPECT_NE(read_file(dir / "logs" / "quenlivar.log")
                .find("Couldn't flush the folder " + (dir / "transcripts").string() +
                      " to the disk: Invalid argument (os error 22)\n"),
            std::string::npos);
}

// A write cut off part-way, as by a kill or a full disk: the copy holds its old text, whole, and
// nothing of the unfinished write stays beside it.
TEST(Export, ACopyCutOffPartWayLeavesTheOldCopyWhole) {
  TempDir dir;
  std::filesystem::create_directory(dir / "transcripts");
  Meeting m = with_segments({{0, 1, "first", ""}});
  ASSERT_TRUE(write_transcript_markdown(dir.path(), m));
  const std::string before = read_file(dir / "transcripts" / "abc.md");

  m.summary_md = std::string(4096, 'n');
  // SIGXFSZ is ignored so that going past the limit makes the write fail with EFBIG instead of
  // ending the test process.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  tiny.rlim_cur = 16;  // writes past 16 bytes fail with EFBIG
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto r = write_transcript_markdown(dir.path(), m);
  // The limit is restored before any assertion, so a failed check cannot leave later tests unable
  // to write files.
  setrlimit(RLIMIT_FSIZE, &old);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(dir / "transcripts" / "abc.md"), before);
  // Exactly one entry remains, so no temporary file from the cut-off write is left beside the
  // copy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "transcripts"), {}), 1);
}

TEST(Export, ExportMeeting) {
  TempDir dir;
  auto db = open_library(dir.path());
  ASSERT_TRUE(db);
  AppState state(std::move(*db), std::make_shared<test::FakeShell>(dir.path()), dir.path());
  auto m = state.library.insert("/x.wav", 1, "auto");
  ASSERT_TRUE(m);
  ASSERT_TRUE(state.library.store_text(m->id, "", {{1000, 2000, "hi", "mic"}}, "n", "ready"));

  auto txt = export_meeting(state.library, m->id, "txt");
  ASSERT_TRUE(txt) << txt.error();
  EXPECT_EQ(dump_json(*txt), R"({"filename":"quenlivar-)" + m->id +
                                 R"(.txt","text":"Meeting\n\n[00:01] [this computer] hi\n\nn\n"})");
  // An uppercase "TXT" gives a .md filename and Markdown text, which follows export_text's
  // exact-match rule.
  auto md = export_meeting(state.library, m->id, "TXT");
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)["filename"], "quenlivar-" + m->id + ".md");
  EXPECT_EQ((*md)["text"], "# Meeting\n\n## Transcript\n\n[00:01] [this computer] hi\n\n## Notes\n\nn\n");
  EXPECT_EQ(export_meeting(state.library, "nope", "txt").error(), "That meeting is no longer on this PC.");
  EXPECT_FALSE(std::filesystem::exists(dir / "transcripts")) << "export writes nothing";
  // Once the library is marked broken, lookups report a lock failure rather than a missing
  // meeting.
  state.library.mark_broken();
  EXPECT_EQ(export_meeting(state.library, m->id, "txt").error(), "Library lock failed.");
}

}  // namespace
}  // namespace qv
