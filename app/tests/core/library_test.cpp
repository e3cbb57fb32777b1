/*
 * Tests open_library and the index it keeps on SQLite files: a fresh folder gets WAL journaling,
 * the meetings table, its full-text index meetings_fts and three triggers on meetings. Failures to
 * open come back as fixed sentences. Updates and deletes keep exactly one index entry per row.
 * Rows written before the index existed are indexed on the first open and not again on later
 * opens. The helpers work on the raw sqlite3 handle, either from open_library's result or from
 * Library::connection_for_tests.
 */
#include "core/library.h"

#include <gtest/gtest.h>

#include <set>

#include "core/meeting_library.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

using test::TempDir;

// Answers the first column of the first row. When there is no row it answers a marker holding
// SQLite's error, so a failed EXPECT_EQ shows why; a NULL value reads as "".
std::string text_of(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  Statement s(raw);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return "<no row: " + std::string(sqlite3_errmsg(db)) + ">";
  auto p = sqlite3_column_text(s.get(), 0);
  return p ? reinterpret_cast<const char*>(p) : "";
}

// Leaves out the FTS5 shadow tables (meetings_fts_data and the like), so the set holds only the
// table, the index and the triggers.
std::set<std::string> schema_names(sqlite3* db) {
  std::set<std::string> names;
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE name LIKE 'meetings%' AND name NOT LIKE 'meetings_fts_%'",
                     -1, &raw, nullptr);
  Statement s(raw);
  while (sqlite3_step(s.get()) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  return names;
}

void exec(sqlite3* db, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << "\n" << sql;
}

// The word goes into the MATCH text unquoted, so only plain single words are counted as expected.
int fts_hits(sqlite3* db, const std::string& word) {
  return std::stoi(text_of(db, "SELECT count(*) FROM meetings_fts WHERE meetings_fts MATCH '" + word + "'"));
}

// One whole row, id 'a', whose transcript holds "budget", the word the index checks look for.
const char* kRow =
    "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, "
    "status, error) VALUES ('a', 1, '/x.wav', 5, 'the budget talk', '[]', 'notes', 'en', 'ready', '')";

TEST(Library, FreshFileGetsWalTableIndexAndTriggers) {
  TempDir dir;
  {
    auto db = open_library(dir.path());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(text_of(db->get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(schema_names(db->get()),
              (std::set<std::string>{"meetings", "meetings_fts", "meetings_ai", "meetings_ad", "meetings_au"}));
    exec(db->get(), kRow);
  }
  auto again = open_library(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(text_of(again->get(), "SELECT transcript FROM meetings WHERE id = 'a'"), "the budget talk");
  // Exactly one hit: reopening neither dropped the row's entry nor added a second.
  EXPECT_EQ(fts_hits(again->get(), "budget"), 1) << "reopening leaves the index as it was";
  EXPECT_EQ(text_of(again->get(), "PRAGMA journal_mode"), "wal");
}

TEST(Library, NotADatabase) {
  TempDir dir;
  // The text is read as the file's header, so opening succeeds and the failure comes at the
  // prepare step, hence that sentence.
  test::write_file(dir / "meetings.db", "just some text, long enough to be read as a header of a database file.....");
  auto db = open_library(dir.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Couldn't prepare the meeting library: file is not a database");
}

TEST(Library, FolderMissing) {
  TempDir dir;
  auto db = open_library(dir / "gone");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Couldn't open the meeting library: unable to open database file");
}

TEST(Library, StatusUpdateKeepsOneIndexEntryAndDeleteRemovesIt) {
  TempDir dir;
  auto db = open_library(dir.path());
  ASSERT_TRUE(db);
  Library library(std::move(*db));
  sqlite3* raw = library.connection_for_tests()->get();
  exec(raw, kRow);
  ASSERT_TRUE(library.write_status("a", "error", "x"));
  // FTS5's 'integrity-check' with rank 1 also compares the index with the meetings rows; exec
  // fails the test when they differ.
  exec(raw, "INSERT INTO meetings_fts(meetings_fts, rank) VALUES ('integrity-check', 1)");
  // Still one hit after the status update, so the update trigger replaced the entry rather than
  // adding one.
  EXPECT_EQ(fts_hits(raw, "budget"), 1);
  exec(raw, "DELETE FROM meetings WHERE id = 'a'");
  exec(raw, "INSERT INTO meetings_fts(meetings_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_EQ(fts_hits(raw, "budget"), 0);
}

TEST(Library, RowsOlderThanTheIndexAreIndexedOnce) {
  TempDir dir;
  {
    // A library written by a build without full-text search.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "meetings.db").c_str(), &raw), SQLITE_OK);
    Db old(raw);
    exec(raw,
         "CREATE TABLE meetings (id TEXT PRIMARY KEY, created_ms INTEGER NOT NULL, wav_path TEXT NOT NULL, "
         "duration_ms INTEGER NOT NULL, transcript TEXT NOT NULL DEFAULT '', segments_json TEXT NOT NULL DEFAULT "
         "'[]', summary_md TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT 'en', status TEXT NOT NULL, "
         "error TEXT NOT NULL DEFAULT '')");
    exec(raw, kRow);
    // A second row with id 'b', made by swapping the id literal in kRow.
    exec(raw, std::string(kRow).replace(std::string(kRow).find("'a'"), 3, "'b'"));
  }
  auto db = open_library(dir.path());
  ASSERT_TRUE(db) << db.error();
  {
    Library library(std::move(*db));
    sqlite3* raw = library.connection_for_tests()->get();
    // Both rows written before the index are found, so open_library indexed them.
    EXPECT_EQ(fts_hits(raw, "budget"), 2);
    // The update trigger must find the index entry of a row written before the index.
    ASSERT_TRUE(library.write_status("a", "transcribing", "")) << "update of an older row";
    exec(raw, "DELETE FROM meetings WHERE id = 'b'");
    exec(raw, "INSERT INTO meetings_fts(meetings_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(fts_hits(raw, "budget"), 1);
  }
  // A second start must not index the rows again.
  auto reopened = open_library(dir.path());
  ASSERT_TRUE(reopened);
  // The check passes and only row 'a' remains in the index, so the second open added no duplicate
  // entries.
  exec(reopened->get(), "INSERT INTO meetings_fts(meetings_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_EQ(fts_hits(reopened->get(), "budget"), 1);
}

}  // namespace
}  // namespace qv
