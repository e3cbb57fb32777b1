#include "core/meetings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "app_state.h"
#include "common/io_error.h"
#include "core/data_layout.h"
#include "core/export.h"
#include "core/library.h"
#include "core/meeting_events.h"
#include "core/meeting_files.h"
#include "core/meeting_json.h"
#include "core/unlisted_recordings.h"
#include "tests/support/disk_faults.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace qv {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A data folder with a library, as the setup step leaves it. `linked`: its recordings and
// transcripts folders were moved to another disk and linked back.
struct LibraryFolder {
  TempDir dir;
  TempDir other_disk;
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(dir.path());
  std::unique_ptr<AppState> state;
  explicit LibraryFolder(bool linked = false) {
    for (const char* folder : {"recordings", "transcripts"}) {
      fs::create_directories(linked ? other_disk / folder : dir / folder);
      if (linked) fs::create_directory_symlink(other_disk / folder, dir / folder);
    }
    auto db = open_library(dir.path());
    if (!db) throw std::runtime_error(db.error());
    state = std::make_unique<AppState>(std::move(*db), shell, dir.path());
  }
  sqlite3* db() { return state->library.connection_for_tests()->get(); }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db());
  }
  // A row with a chosen time and texts.
  void add(const std::string& id, int64_t created, const std::string& transcript, const std::string& notes = "") {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db(),
                       "INSERT INTO meetings VALUES (?1, ?2, '/r.wav', 1000, ?3, '[]', ?4, 'en', 'ready', '')", -1,
                       &raw, nullptr);
    Statement s(raw);
    sqlite3_bind_text(s.get(), 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 2, created);
    sqlite3_bind_text(s.get(), 3, transcript.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 4, notes.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_DONE) << sqlite3_errmsg(db());
  }
  std::vector<std::string> ids(const std::optional<std::string>& query) {
    auto list = state->library.list(query);
    EXPECT_TRUE(list) << list.error();
    std::vector<std::string> out;
    if (list)
      for (auto& m : *list) out.push_back(m.id);
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST(Meetings, FreshMeetingJsonIsExact) {
  LibraryFolder lib;
  auto m = lib.state->library.insert("/d/recordings/a.wav", 4200, "es");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(dump_json(meeting_to_json(*m)),
            R"({"id":")" + m->id + R"(","createdMs":)" + std::to_string(m->created_ms) +
                R"(,"wavPath":"/d/recordings/a.wav","durationMs":4200,"transcript":"","segments":[],"summaryMd":"","language":"es","status":"recorded","error":""})");
  auto row = lib.state->library.read(m->id);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, *m) << "the row holds what the insert answered";
}

TEST(Meetings, InsertKeepsTheGivenLanguageAndTime) {
  LibraryFolder lib;
  for (const char* language : {"auto", "de"}) {
    auto m = lib.state->library.insert("/x.wav", 0, language, 1234);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->language, language);
    EXPECT_EQ(m->status, "recorded");
    EXPECT_EQ(m->created_ms, 1234);
    EXPECT_EQ(*lib.state->library.read(m->id), *m);
  }
}

TEST(Meetings, JsonEscapesAndSegments) {
  Meeting m;
  m.id = "i";
  m.created_ms = -5;
  m.duration_ms = UINT64_MAX;
  m.transcript = "\x1f/\u00e9\b\t\n\f\r\"\\";
  m.segments = {{1, 2, "hi", "mic"}};
  EXPECT_EQ(dump_json(meeting_to_json(m)),
            R"({"id":"i","createdMs":-5,"wavPath":"","durationMs":18446744073709551615,"transcript":"\u001f/)"
            "\u00e9"
            R"(\b\t\n\f\r\"\\","segments":[{"startMs":1,"endMs":2,"text":"hi","speaker":"mic"}],"summaryMd":"","language":"","status":"","error":""})");
  for (std::string bad : {"bad \xff", "sixteen ascii by\xff and more"}) {
    Meeting notes = m, segment = m;
    notes.summary_md = bad;
    segment.segments[0].text = bad;
    EXPECT_THROW(meeting_to_json(notes), nlohmann::json::type_error) << bad;
    EXPECT_THROW(meeting_to_json(segment), nlohmann::json::type_error) << bad;
  }
}

TEST(Meetings, SegmentReader) {
  struct Case {
    const char* text;
    std::vector<Segment> expected;
  } cases[] = {
      {R"([{"startMs":1,"endMs":2,"text":"a","speaker":"1","extra":true},{"text":"b","endMs":4,"startMs":3}])",
       {{1, 2, "a", "1"}, {3, 4, "b", ""}}},
      {"[]", {}},
      {"not json", {}},
      {R"({"startMs":1})", {}},
      {R"([{"startMs":1,"endMs":2,"text":"a"},{"startMs":1,"endMs":2}])", {}},
      {R"([{"startMs":-1,"endMs":2,"text":"a"}])", {}},
      {R"([{"startMs":1.5,"endMs":2,"text":"a"}])", {}},
      {R"([{"startMs":1,"endMs":2,"text":"a","text":"b"}])", {}},
      {R"([{"startMs":1,"endMs":2,"text":"a","speaker":null}])", {}},
      {R"([{"startMs":1,"endMs":2,"text":"a"}] x)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(segments_from_text(c.text), c.expected) << c.text;
}

TEST(Meetings, RowHelpers) {
  LibraryFolder lib;
  auto m = lib.state->library.insert("/x.wav", 10, "auto");
  ASSERT_TRUE(m);
  ASSERT_TRUE(lib.state->library.write_status(m->id, "error", "x"));
  EXPECT_EQ(lib.state->library.read(m->id)->error, "x");
  auto marked = lib.state->library.set_status(m->id, "transcribing");
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(marked->status, "transcribing");
  EXPECT_EQ(marked->error, "") << "the row as read back";
  EXPECT_EQ(*marked, *lib.state->library.read(m->id));
  std::vector<Segment> segs = {{0, 900, " Hello", "mic"}, {900, 2000, "Bye", ""}};
  ASSERT_TRUE(lib.state->library.store_text(m->id, "Hello Bye", segs, "notes", "transcribed"));
  ASSERT_TRUE(lib.state->library.set_language(m->id, "es"));
  auto row = lib.state->library.read(m->id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->error, "") << "storing text clears the error";
  EXPECT_EQ(row->status, "transcribed");
  EXPECT_EQ(row->segments, segs);
  EXPECT_EQ(row->summary_md, "notes");
  EXPECT_EQ(row->language, "es");
  EXPECT_EQ(lib.ids("hello"), Ids{m->id});

  // Gone ids: reading fails with the fixed text, updates succeed and change nothing.
  lib.exec("DELETE FROM meetings");
  EXPECT_EQ(lib.state->library.read(m->id).error(), "That meeting is no longer on this PC.");
  EXPECT_TRUE(lib.state->library.write_status(m->id, "ready", ""));
  EXPECT_TRUE(lib.state->library.store_text(m->id, "t", {}, "", "ready"));
  EXPECT_TRUE(lib.state->library.set_language(m->id, "en"));
  EXPECT_EQ(lib.state->library.set_status(m->id, "ready").error(), "That meeting is no longer on this PC.");
  EXPECT_EQ(lib.state->library.remove(m->id).error(), "That meeting is no longer on this PC.");
}

TEST(Meetings, UpdateErrorsCarryTheirSentence) {
  LibraryFolder lib;
  lib.exec("DROP TABLE meetings");
  EXPECT_EQ(lib.state->library.write_status("a", "x", "").error(), "Couldn't update the meeting: no such table: meetings");
  EXPECT_EQ(lib.state->library.set_status("a", "x").error(), "Couldn't update the meeting: no such table: meetings");
  EXPECT_EQ(lib.state->library.store_text("a", "", {}, "", "x").error(),
            "Couldn't update the meeting: no such table: meetings");
  EXPECT_EQ(lib.state->library.set_language("a", "en").error(),
            "Couldn't update the meeting language: no such table: meetings");
  EXPECT_EQ(lib.state->library.read("a").error(), "no such table: meetings");
  EXPECT_EQ(lib.state->library.read_json("a").error(), "no such table: meetings");
  EXPECT_EQ(lib.state->library.remove("a").error(), "no such table: meetings");
  EXPECT_EQ(lib.state->library.wav_paths().error(), "no such table: meetings");
  EXPECT_EQ(lib.state->library.insert("/x.wav", 1, "auto").error(), "Couldn't save the meeting: no such table: meetings");
}

TEST(Meetings, ListingATableWithoutAColumnAnswersTheDatabaseText) {
  // An older or foreign table is used as it is; a listing must not pass it off as an empty library.
  TempDir dir;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "meetings.db").c_str(), &raw), SQLITE_OK);
    Db db(raw);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE meetings (id TEXT PRIMARY KEY, created_ms INTEGER NOT NULL, wav_path TEXT,"
                           " duration_ms INTEGER, transcript TEXT, segments_json TEXT, summary_md TEXT,"
                           " language TEXT, status TEXT);"
                           "INSERT INTO meetings VALUES ('a', 1, '/a.wav', 1, 'budget', '[]', '', 'en', 'ready');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  auto db = open_library(dir.path());
  ASSERT_TRUE(db) << db.error();
  AppState state(std::move(*db), std::make_shared<test::FakeShell>(dir.path()), dir.path());
  for (const char* query : {"", "budget"}) {
    auto list = state.library.list(query);
    ASSERT_FALSE(list) << query;
    EXPECT_EQ(list.error(), "no such column: error") << query;
  }
}

TEST(Meetings, TextThatIsNotUtf8IsStoredReadably) {
  LibraryFolder lib;
  auto m = lib.state->library.insert("/x.wav", 10, "auto");
  ASSERT_TRUE(m);
  ASSERT_TRUE(lib.state->library.store_text(m->id, "caf\xc3", {{0, 1, "caf\xc3", ""}}, "ok", "transcribed"));
  auto row = lib.state->library.read(m->id);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->transcript, "caf\uFFFD");
  EXPECT_EQ(row->segments.at(0).text, "caf\uFFFD");
  EXPECT_EQ(lib.ids(std::nullopt).size(), 1u) << "the meeting stays in the library";
}

// An id stored with bytes that are not UTF-8 reaches the page with U+FFFD for each odd byte; every
// step taken by that text (the page's, a processing job's) lands on its row and leaves the stored id
// as it is. A row whose id is that very text comes first.
TEST(Meetings, AnIdWithOddBytesIsFoundByItsText) {
  LibraryFolder lib;
  lib.add("odd-\xff", 100, "stored");
  const std::string spelled = "odd-\uFFFD";
  Library& library = lib.state->library;
  ASSERT_TRUE(library.write_status(spelled, "error", "x"));
  ASSERT_TRUE(library.set_language(spelled, "de"));
  ASSERT_TRUE(library.store_text(spelled, "new text", {{0, 1, "new text", ""}}, "", "transcribed"));
  auto marked = library.set_status(spelled, "ready");
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(marked->id, spelled);
  EXPECT_EQ(marked->language, "de");
  EXPECT_EQ(marked->transcript, "new text");
  EXPECT_EQ(marked->status, "ready");
  auto stored_ids = [&] {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lib.db(), "SELECT hex(id) FROM meetings ORDER BY rowid", -1, &raw, nullptr), SQLITE_OK);
    Statement s(raw);
    Ids out;
    while (sqlite3_step(s.get()) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    return out;
  };
  EXPECT_EQ(stored_ids(), Ids{"6F64642DFF"});

  // One that reads otherwise beside it changes nothing.
  lib.add("odd-\xff\xff", 50, "other");
  EXPECT_EQ(library.remove(spelled)->transcript, "new text");
  EXPECT_EQ(library.read(spelled).error(), "That meeting is no longer on this PC.");
  EXPECT_EQ(stored_ids(), Ids{"6F64642DFFFF"});
}

// Rows the page sees under one id: every step by that id refuses them all and touches none of
// them; a step never picks one.
TEST(Meetings, IdsThatReadAlikeAreRefusedByEveryStep) {
  struct Case {
    const char* what;
    std::string first, second;
  } cases[] = {
      {"a damaged id beside one spelled with U+FFFD", "odd-\xff", "odd-\uFFFD"},
      {"one spelled with U+FFFD beside a damaged id", "odd-\uFFFD", "odd-\xff"},
      {"two damaged ids", "odd-\xfe", "odd-\xff"},
  };
  const std::string asked = "odd-\uFFFD";
  const std::string refused = kMeetingIdAmbiguous;
  using Step = std::function<std::optional<std::string>(Library&)>;
  auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
  const std::pair<const char*, Step> steps[] = {
      {"read", [&](Library& l) { return error_of(l.read(asked)); }},
      {"read_json", [&](Library& l) { return error_of(l.read_json(asked)); }},
      {"write_status", [&](Library& l) { return error_of(l.write_status(asked, "error", "x")); }},
      {"set_status", [&](Library& l) { return error_of(l.set_status(asked, "summarizing")); }},
      {"store_text", [&](Library& l) { return error_of(l.store_text(asked, "t", {{0, 1, "t", ""}}, "n", "ready")); }},
      {"set_language", [&](Library& l) { return error_of(l.set_language(asked, "de")); }},
      {"remove", [&](Library& l) { return error_of(l.remove(asked)); }},
  };
  for (const auto& c : cases) {
    LibraryFolder lib;
    lib.add(c.first, 100, "first");
    lib.add(c.second, 200, "second");
    auto rows = [&] {
      sqlite3_stmt* raw = nullptr;
      const char* sql = "SELECT hex(id), transcript, language, status, error FROM meetings ORDER BY rowid";
      EXPECT_EQ(sqlite3_prepare_v2(lib.db(), sql, -1, &raw, nullptr), SQLITE_OK);
      Statement s(raw);
      Ids out;
      while (sqlite3_step(s.get()) == SQLITE_ROW)
        for (int col = 0; col < 5; ++col)
          out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), col)));
      return out;
    };
    const Ids before = rows();
    ASSERT_EQ(before.size(), 10u);
    EXPECT_EQ(lib.ids(std::nullopt), (Ids{asked, asked})) << c.what << ": the page sees one id twice";
    for (const auto& [name, step] : steps) {
      EXPECT_EQ(step(lib.state->library), refused) << c.what << ": " << name;
      EXPECT_EQ(rows(), before) << c.what << ": " << name;
    }
  }
}

TEST(Meetings, SearchTable) {
  LibraryFolder lib;
  lib.add("old", 100, "The budget for Q3 is 50% done.");
  lib.add("mid", 200, "We talked about budgets and say\"hi\" there.", "sayhi");
  lib.add("new", 300, "Nothing here", "BUDGET q3 review");
  struct Case {
    std::optional<std::string> query;
    Ids expected;
  } cases[] = {
      {std::nullopt, {"new", "mid", "old"}},
      {"", {"new", "mid", "old"}},
      {" \u3000\t", {"new", "mid", "old"}},
      {"budget Q3", {"new", "old"}},
      {"\u00A0budget\u2003q3 ", {"new", "old"}},
      {"budget", {"new", "old"}},  // whole words: "budgets" is not "budget"
      {"say\"hi\"", {"mid"}},
      {"\"\"", {}},
      {"missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.ids(c.query), c.expected) << c.query.value_or("<none>");
  EXPECT_EQ(fts_expression("say\"hi\" \"\" Q3"), "\"sayhi\" \"\" \"Q3\"");

  // Without the index every search is a substring match; % and _ stay wildcards, ASCII case is ignored.
  lib.exec("DROP TRIGGER meetings_ai; DROP TRIGGER meetings_ad; DROP TRIGGER meetings_au; DROP TABLE meetings_fts;");
  Case fallback[] = {
      {"50%", {"old"}},
      {"budget", {"new", "mid", "old"}},
      {"BUDGET Q3", {"new"}},
      {"b_dget", {"new", "mid", "old"}},
      {"nowhere", {}},
      {"", {"new", "mid", "old"}},
  };
  for (const auto& c : fallback) EXPECT_EQ(lib.ids(c.query), c.expected) << c.query.value_or("<none>");
}

// `n` times `word`, one blank between.
std::string words(size_t n, const std::string& word) {
  std::string q;
  for (size_t i = 0; i < n; ++i) q += (i ? " " : "") + word;
  return q;
}

TEST(Meetings, QueryWordsBeyondTheBoundAreNotUsed) {
  const std::string sixty_four = words(64, "w");
  const std::string long_word(5000, 'x');
  struct Case {
    std::string query, bounded;
  } cases[] = {
      {"budget  q3", "budget  q3"},
      {sixty_four, sixty_four},
      {sixty_four + " more words", sixty_four},
      {sixty_four + "\u00a0\u3000more", sixty_four},
      {words(1000, "abc"), words(64, "abc")},
      {words(2000, "a"), words(64, "a")},
      // Long words: the first 4 KB hold 40 of them and a part of the 41st.
      {words(100, std::string(100, 'a')), words(40, std::string(100, 'a')) + " " + std::string(56, 'a')},
      {long_word, long_word.substr(0, 4096)},
      {std::string(4095, 'x') + "\u00e9", std::string(4095, 'x')},  // never half a character
      {std::string(4094, 'x') + " \u00e9", std::string(4094, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_query(c.query), c.bounded) << c.query.substr(0, 80);
}

TEST(Meetings, APastedPageOfTextAnswersAtOnceAndLeavesTheLibraryFree) {
  LibraryFolder lib;
  lib.add("both", 100, "the budget review went well");
  lib.add("one", 200, "the budget only");
  lib.add("none", 300, "nothing");
  // 200,000 words: the first 64 name both words, the rest would match nothing at all.
  std::string pasted;
  for (int i = 0; i < 32; ++i) pasted += "budget review ";
  for (int i = 64; i < 200000; ++i) pasted += "zeppelin" + std::to_string(i % 1000) + " ";
  // Deadlines, not measurements: unbounded, this search held the library lock for seconds here and
  // for tens of seconds in a real library, and every other library command waited for it.
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  auto search = std::async(std::launch::async, [&] { return lib.ids(pasted); });
  do {
    auto beside = std::async(std::launch::async, [&] {
      return lib.state->library.read("one").has_value();
    });
    ASSERT_EQ(beside.wait_for(3s), std::future_status::ready) << "a command beside the search waited for it";
    EXPECT_TRUE(beside.get());
  } while (search.wait_for(0s) != std::future_status::ready);
  ASSERT_EQ(search.wait_until(deadline), std::future_status::ready);
  EXPECT_EQ(search.get(), Ids{"both"});
  // Without the index the same bound applies to the substring match.
  lib.add("w", 50, "say " + words(64, "w") + " end");
  lib.exec("DROP TRIGGER meetings_ai; DROP TRIGGER meetings_ad; DROP TRIGGER meetings_au; DROP TABLE meetings_fts;");
  EXPECT_EQ(lib.ids(words(200000, "w")), Ids{"w"}) << "the first 64 words, as one substring";
  EXPECT_EQ(lib.ids("budget" + std::string(10000, ' ') + "zeppelin"), (Ids{"one", "both"})) << "the first 4 KB";
}

TEST(Meetings, ListingOrderIsThatOfTheWholeRowQueries) {
  // The listing sorts row ids, then reads the rows; equal times must still come in the order the
  // single whole-row query gives.
  LibraryFolder lib;
  for (int i = 0; i < 60; ++i)
    lib.add("m" + std::to_string(i), i % 3, std::string(i % 7 * 2000, 'x') + (i % 2 ? " budget" : " other"));
  auto whole_row_ids = [&](const std::string& sql, const std::string& param) {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lib.db(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(lib.db());
    Statement s(raw);
    if (!param.empty()) sqlite3_bind_text(s.get(), 1, param.c_str(), -1, SQLITE_TRANSIENT);
    Ids out;
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    EXPECT_FALSE(out.empty());
    return out;
  };
  const std::string cols = "id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, status, error ";
  const std::string mcols =
      "m.id, m.created_ms, m.wav_path, m.duration_ms, m.transcript, m.segments_json, m.summary_md, m.language, "
      "m.status, m.error ";
  EXPECT_EQ(lib.ids(std::nullopt), whole_row_ids("SELECT " + cols + "FROM meetings ORDER BY created_ms DESC", ""));
  EXPECT_EQ(lib.ids("budget"), whole_row_ids("SELECT " + mcols +
                                            "FROM meetings m JOIN meetings_fts f ON m.rowid = f.rowid "
                                            "WHERE meetings_fts MATCH ?1 ORDER BY m.created_ms DESC",
                                        "\"budget\""));
  lib.exec("DROP TRIGGER meetings_ai; DROP TRIGGER meetings_ad; DROP TRIGGER meetings_au; DROP TABLE meetings_fts;");
  EXPECT_EQ(lib.ids("budget"), whole_row_ids("SELECT " + cols +
                                            "FROM meetings WHERE transcript LIKE ?1 OR summary_md LIKE ?1 "
                                            "ORDER BY created_ms DESC",
                                        "%budget%"));
}

TEST(Meetings, UnreadableRowsAreSkippedButNamedWhenAskedFor) {
  LibraryFolder lib;
  lib.add("good", 100, "fine");
  lib.add("nulltext", 200, "x");
  lib.add("real", 300, "x");
  lib.add("bytes", 400, "sixteen ascii by\xff then more text");
  lib.add("accent", 500, "sixteen ascii by\u00e9 then more text");
  lib.exec("UPDATE meetings SET segments_json = '{bad' WHERE id = 'good'");
  // The schema forbids NULL; an older or hand-edited library may not.
  lib.exec("PRAGMA writable_schema = ON");
  lib.exec("UPDATE sqlite_master SET sql = replace(sql, 'transcript TEXT NOT NULL', 'transcript TEXT') WHERE name = 'meetings'");
  lib.exec("PRAGMA writable_schema = OFF");
  lib.state->library.connection_for_tests()->reset();
  auto db = open_library(lib.dir.path());
  ASSERT_TRUE(db);
  *lib.state->library.connection_for_tests() = std::move(*db);
  lib.exec("UPDATE meetings SET transcript = NULL WHERE id = 'nulltext'");
  lib.exec("UPDATE meetings SET created_ms = 2.5 WHERE id = 'real'");

  testing::internal::CaptureStderr();
  EXPECT_EQ(lib.ids(std::nullopt), (Ids{"accent", "bytes", "good"})) << "odd bytes are read, never skipped";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Skipping a meeting the library couldn't read: Invalid column type Null at index: 4, name: transcript\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(lib.state->library.read("real").error(), "Invalid column type Real at index: 1, name: created_ms");
  auto bytes = lib.state->library.read("bytes");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->transcript, "sixteen ascii by\uFFFD then more text");
  auto good = lib.state->library.read("good");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->segments.empty());
  EXPECT_EQ(good->transcript, "fine");
}

TEST(Meetings, BrokenLockAnswersItsText) {
  LibraryFolder lib;
  lib.add("a", 100, "kept");
  Library& library = lib.state->library;
  library.mark_broken();
  const std::string kFailed = "Library lock failed.";
  EXPECT_EQ(library.insert("/x.wav", 1, "auto").error(), kFailed);
  EXPECT_EQ(library.list(std::nullopt).error(), kFailed);
  EXPECT_EQ(library.list_json("kept").error(), kFailed);
  EXPECT_EQ(library.read("a").error(), kFailed);
  EXPECT_EQ(library.read_json("a").error(), kFailed);
  EXPECT_EQ(library.write_status("a", "error", "x").error(), kFailed);
  EXPECT_EQ(library.set_status("a", "error", "x").error(), kFailed);
  EXPECT_EQ(library.store_text("a", "t", {}, "", "ready").error(), kFailed);
  EXPECT_EQ(library.set_language("a", "de").error(), kFailed);
  EXPECT_EQ(library.wav_paths().error(), kFailed);
  EXPECT_EQ(library.remove("a").error(), kFailed);
  bool ran = false;
  auto held = library.in_one_hold([&](MeetingRows&) -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  EXPECT_EQ(held.error(), kFailed);
  EXPECT_FALSE(ran) << "no step runs under a broken lock";
  EXPECT_EQ(delete_meeting(library, lib.state->data_dir, "a").error(), kFailed);
  // Nothing was written: the row reads as it was added.
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(lib.db(), "SELECT transcript || language || status || error FROM meetings", -1, &raw,
                               nullptr),
            SQLITE_OK);
  Statement row(raw);
  ASSERT_EQ(sqlite3_step(row.get()), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(row.get(), 0)), "keptenready");
  EXPECT_EQ(sqlite3_step(row.get()), SQLITE_DONE);
}

TEST(Meetings, DeleteRemovesOnlyFilesInsideTheDataFolder) {
  LibraryFolder lib;
  TempDir outside;
  const fs::path inside_wav = lib.dir / "recordings" / "a.wav";
  const fs::path outside_wav = outside / "b.wav";
  test::write_file(inside_wav, "RIFF");
  test::write_file(outside_wav, "RIFF");
  auto a = lib.state->library.insert(inside_wav.string(), 1, "auto");
  auto b = lib.state->library.insert(outside_wav.string(), 1, "auto");
  ASSERT_TRUE(a && b);
  test::write_file(lib.dir / "transcripts" / (a->id + ".md"), "# Meeting");

  ASSERT_TRUE(delete_meeting(lib.state->library, lib.state->data_dir, a->id));
  EXPECT_FALSE(fs::exists(inside_wav));
  EXPECT_FALSE(fs::exists(lib.dir / "transcripts" / (a->id + ".md")));
  ASSERT_TRUE(delete_meeting(lib.state->library, lib.state->data_dir, b->id));
  EXPECT_TRUE(fs::exists(outside_wav));
  EXPECT_TRUE(lib.ids(std::nullopt).empty());
  EXPECT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, a->id).error(), "That meeting is no longer on this PC.");

  // Files already gone: still a success.
  auto c = lib.state->library.insert((lib.dir / "recordings" / "gone.wav").string(), 1, "auto");
  ASSERT_TRUE(c);
  EXPECT_TRUE(delete_meeting(lib.state->library, lib.state->data_dir, c->id));
}

// A finished recording in `recordings`, which start-up would make a meeting of if no row named it.
std::string one_second_wav() {
  return test::make_wav(test::WavLayout{}, test::pcm16(std::vector<int16_t>(16000, 700)));
}

// The names in a folder, sorted.
Ids names_in(const fs::path& folder) {
  Ids names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file below `root` with its bytes, the library and the log aside; links are not followed,
// so what a linked folder holds is seen only where it really lies.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink() || !e.is_regular_file() || name.starts_with("meetings.db") || name == "quenlivar.log") continue;
    out[e.path().lexically_relative(root).string()] = test::read_file(e.path());
  }
  return out;
}

// The files that differ between two such views: changed, gone or new.
std::vector<std::string> changed_files(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& now) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : before)
    if (auto it = now.find(name); it == now.end() || it->second != bytes) out.push_back(name);
  for (const auto& [name, bytes] : now)
    if (!before.contains(name)) out.push_back(name);
  return out;
}

// A meeting with a one-second recording in `recordings` and a transcript copy.
struct MeetingWithFiles {
  fs::path wav;
  fs::path copy;
  Meeting meeting;
};
MeetingWithFiles meeting_with_files(LibraryFolder& lib) {
  MeetingWithFiles m;
  m.wav = lib.dir / "recordings" / "2024-05-01-101010.wav";
  test::write_file(m.wav, one_second_wav());
  auto inserted = lib.state->library.insert(m.wav.string(), 1000, "auto");
  EXPECT_TRUE(inserted);
  if (inserted) m.meeting = *inserted;
  m.copy = lib.dir / "transcripts" / (m.meeting.id + ".md");
  test::write_file(m.copy, "# Meeting");
  return m;
}

// Where a deletion of the meeting `id` leaves its mark.
fs::path mark_of(const LibraryFolder& lib, const std::string& id) {
  return lib.dir / "recordings" / ("quenlivar-deleted-" + id);
}

// The next start, after which nothing of a deleted meeting is left.
void start_and_expect_nothing_left(LibraryFolder& lib) {
  adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);
  EXPECT_TRUE(lib.ids(std::nullopt).empty());
  EXPECT_TRUE(fs::is_empty(lib.dir / "recordings"));
  EXPECT_TRUE(fs::is_empty(lib.dir / "transcripts"));
}

// A deletion that a kill cut short after any of its steps: the next start finishes it, so the
// meeting stays deleted, its recording does not come back as a new meeting, and its transcript
// copy goes too. Also for a meeting whose recording is already gone, and where the recordings and
// transcripts folders are links to another disk.
TEST(Meetings, ADeletionCutShortAnywhereIsFinishedByTheNextStart) {
  for (bool linked : {false, true}) {
    for (bool with_recording : {true, false}) {
      for (DeletionStep cut : {DeletionStep::marked, DeletionStep::row_removed, DeletionStep::copy_removed}) {
        SCOPED_TRACE(std::to_string(linked) + " " + std::to_string(with_recording) + " " +
                     std::to_string(static_cast<int>(cut)));
        LibraryFolder lib(linked);
        const auto m = meeting_with_files(lib);
        if (!with_recording) fs::remove(m.wav);

        DeletionCrashPoints killed{[&](DeletionStep step) { return step == cut; }};
        ASSERT_TRUE(delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id, {}, killed));
        start_and_expect_nothing_left(lib);
      }
    }
  }
}

// Another Quenlivar starting on the folder while a deletion is under way, after any of its steps,
// leaves what the deletion holds to it: the recording, whose row may be gone already, does not
// come back as a new meeting.
TEST(Meetings, AStartDuringADeletionLeavesItsFilesToIt) {
  for (DeletionStep at : {DeletionStep::marked, DeletionStep::row_removed, DeletionStep::copy_removed}) {
    SCOPED_TRACE(static_cast<int>(at));
    LibraryFolder lib;
    const auto m = meeting_with_files(lib);

    DeletionCrashPoints start_meanwhile{[&](DeletionStep step) {
      if (step == at) adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);
      return false;
    }};
    ASSERT_TRUE(delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id, {}, start_meanwhile));

    EXPECT_TRUE(lib.ids(std::nullopt).empty());
    EXPECT_TRUE(fs::is_empty(lib.dir / "recordings"));
    EXPECT_TRUE(fs::is_empty(lib.dir / "transcripts"));
  }
}

// The row cannot be removed (a full or busy database): the meeting stays as it was, recording and
// copy included, and the next start keeps it. The recording keeps its name all along, so work on
// the meeting that opens it meanwhile (a transcription starting) finds it.
TEST(Meetings, ADeletionThatFailsAtItsRowLeavesTheMeetingWhole) {
  LibraryFolder lib;
  const auto m = meeting_with_files(lib);
  lib.exec("CREATE TRIGGER full BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  DeletionCrashPoints look{[&](DeletionStep step) {
    EXPECT_TRUE(test::read_file(m.wav) == one_second_wav()) << "the recording is there after step " << int(step);
    return false;
  }};
  EXPECT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id, {}, look),
            std::unexpected(std::string("Couldn't delete the meeting: database or disk is full")));
  adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);  // the next start

  EXPECT_EQ(lib.ids(std::nullopt), Ids{m.meeting.id});
  EXPECT_TRUE(test::read_file(m.wav) == one_second_wav()) << "the recording is whole";
  EXPECT_EQ(test::read_file(m.copy), "# Meeting");
  EXPECT_EQ(names_in(lib.dir / "recordings"), Ids{"2024-05-01-101010.wav"}) << "no mark is left";
}

const std::expected<void, std::string> kDeleted;

std::string log_of(const LibraryFolder& lib) { return test::read_file(lib.dir / "logs" / "quenlivar.log"); }

// On a file system that cannot flush folders a deletion goes through: the mark, whole and named,
// is what commits it, and the log names the folder that could not be flushed.
TEST(Meetings, ADeletionGoesThroughWhereFoldersCannotBeFlushed) {
  LibraryFolder lib;
  const auto m = meeting_with_files(lib);
  test::FoldersCannotBeFlushed folders;
  ASSERT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id), kDeleted);
  EXPECT_GE(folders.answered(), 1);
  EXPECT_NE(log_of(lib).find("Couldn't flush the folder " + (lib.dir / "recordings").string() +
                             " to the disk: Invalid argument (os error 22)\n"),
            std::string::npos);
  start_and_expect_nothing_left(lib);
}

// A recording or transcript copy that cannot be removed (an immutable file, a read-only folder):
// the row is gone, so the meeting is deleted and the deletion answers so; the log names the file
// and why, and the mark stays. A start that still cannot remove it keeps the mark and never makes
// a new meeting of the recording; the first start that can removes it.
TEST(Meetings, AFileThatCannotBeRemovedKeepsItsMarkUntilAStartRemovesIt) {
  for (const std::string what : {"recording", "transcript copy"}) {
    SCOPED_TRACE(what);
    LibraryFolder lib;
    const auto m = meeting_with_files(lib);
    const fs::path file = fs::canonical(what == "recording" ? m.wav : m.copy);
    const fs::path mark = mark_of(lib, m.meeting.id);
    std::optional<test::Unchangeable> stuck;
    // Once the mark is made: a read-only folder would keep the mark itself from being made.
    DeletionCrashPoints after_mark{[&](DeletionStep step) {
      if (step == DeletionStep::marked) stuck.emplace(file);
      return false;
    }};
    const auto deleted = delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id, {}, after_mark);
    ASSERT_TRUE(stuck);
    ASSERT_TRUE(stuck->made()) << "needs the immutable flag (as root) or a read-only folder";
    const std::string left = "Couldn't remove the " + what + " " + file.string() + ": " + stuck->reason() +
                             ". Quenlivar tries again at its next start.";
    EXPECT_EQ(deleted, kDeleted);
    EXPECT_TRUE(lib.ids(std::nullopt).empty()) << "the row went";
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_NE(log_of(lib).find("Deleted meeting " + m.meeting.id + ". " + left + "\n"), std::string::npos);

    adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);  // a start while it stays
    EXPECT_TRUE(lib.ids(std::nullopt).empty()) << "the recording is no new meeting";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_NE(log_of(lib).find("Couldn't finish deleting meeting " + m.meeting.id + ": " + left + "\n"),
              std::string::npos);

    stuck.reset();
    start_and_expect_nothing_left(lib);
  }
}

// A kill after the mark was named and before its text went in: the next start finds an empty
// mark and the row. While the recording cannot be removed the row stays with it, so the recording
// never comes back as a new meeting; the first start that can remove it finishes the deletion.
TEST(Meetings, AnEmptyMarkKeepsTheRowWhileItsRecordingCannotBeRemoved) {
  LibraryFolder lib;
  const auto m = meeting_with_files(lib);
  DeletionCrashPoints killed{[](DeletionStep step) { return step == DeletionStep::marked; }};
  ASSERT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id, {}, killed), kDeleted);
  const fs::path mark = mark_of(lib, m.meeting.id);
  test::write_file(mark, "");
  test::Unchangeable stuck(m.wav);
  ASSERT_TRUE(stuck.made()) << "needs the immutable flag (as root) or a read-only folder";

  adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);  // a start while it stays
  EXPECT_EQ(lib.ids(std::nullopt), Ids{m.meeting.id}) << "the meeting as it was, and no new one";
  EXPECT_TRUE(fs::exists(m.wav));
  EXPECT_TRUE(fs::exists(mark));

  stuck.release();
  start_and_expect_nothing_left(lib);
}

// A mark that cannot be made whole (on a full disk the write of its text or its flush fails, or no
// file can be made in the folder): the deletion is refused before the row goes, with a text that
// names the folder, nothing of the mark is left, and the meeting stays whole, also after the next
// start.
TEST(Meetings, ADeletionWhoseMarkCannotBeMadeWholeIsRefused) {
  enum class Fault { text, flush, folder };
  for (Fault fault : {Fault::text, Fault::flush, Fault::folder}) {
    SCOPED_TRACE(static_cast<int>(fault));
    LibraryFolder lib;
    const auto m = meeting_with_files(lib);
    const fs::path mark = mark_of(lib, m.meeting.id);
    auto is_mark = [&](const test::OpenFile& f) { return f.is(mark); };
    std::optional<test::IoFault> full_disk;
    std::optional<test::Unchangeable> folder;
    std::string reason = io_error_text(ENOSPC);
    const std::string recordings = (lib.dir / "recordings").string();
    if (fault == Fault::text) full_disk.emplace(test::IoCall::write, ENOSPC, is_mark);
    if (fault == Fault::flush) full_disk.emplace(test::IoCall::fsync, ENOSPC, is_mark);
    if (fault == Fault::folder) {
      folder.emplace(lib.dir / "recordings");
      ASSERT_TRUE(folder->made()) << "needs the immutable flag (as root) or a read-only folder";
      reason = folder->reason();
    }
    EXPECT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id),
              std::unexpected("Couldn't delete the meeting: Quenlivar can't write in the folder " + recordings + ": " + reason));
    if (full_disk) {
      EXPECT_EQ(full_disk->answered(), 1);
    }
    full_disk.reset();
    folder.reset();

    adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);  // the next start
    EXPECT_EQ(lib.ids(std::nullopt), Ids{m.meeting.id});
    EXPECT_EQ(names_in(lib.dir / "recordings"), Ids{"2024-05-01-101010.wav"}) << "nothing of the mark is left";
    EXPECT_TRUE(test::read_file(m.wav) == one_second_wav()) << "the recording is whole";
    EXPECT_EQ(test::read_file(m.copy), "# Meeting");
  }
}

// A mark already under the name: one that a deletion running meanwhile holds refuses a second
// deletion of the meeting, which leaves it to that one; one left by a deletion cut short, which
// no start has finished, is replaced, and the deletion goes through.
TEST(Meetings, AMarkAlreadyThereIsLeftToItsDeletionOrReplaced) {
  LibraryFolder lib;
  const auto m = meeting_with_files(lib);
  std::optional<std::expected<void, std::string>> second;
  DeletionCrashPoints meanwhile{[&](DeletionStep step) {
    if (step == DeletionStep::marked) second = delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id);
    return false;
  }};
  ASSERT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id, {}, meanwhile), kDeleted);
  EXPECT_EQ(second, std::unexpected(std::string("Couldn't delete the meeting: it is being deleted already.")));
  EXPECT_TRUE(fs::is_empty(lib.dir / "recordings"));

  const auto n = meeting_with_files(lib);
  DeletionCrashPoints killed{[](DeletionStep step) { return step == DeletionStep::marked; }};
  ASSERT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, n.meeting.id, {}, killed), kDeleted);
  ASSERT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, n.meeting.id), kDeleted);
  start_and_expect_nothing_left(lib);
}

// A FIFO at the recording's name is never waited on: the deletion holds only a regular file, and
// the name goes with the row all the same.
TEST(Meetings, AFifoAtTheRecordingsNameIsNotWaitedOn) {
  LibraryFolder lib;
  const fs::path fifo = lib.dir / "recordings" / "2024-05-01-101010.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto m = lib.state->library.insert(fifo.string(), 1000, "auto");
  ASSERT_TRUE(m);
  auto deleted =
      std::async(std::launch::async, [&] { return delete_meeting(lib.state->library, lib.state->data_dir, m->id); });
  // Far more than a deletion takes; only a deletion that waits for a writer reaches it.
  if (deleted.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the deletion waits for a writer of the FIFO";
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets it go on
  }
  EXPECT_EQ(deleted.get(), kDeleted);
  EXPECT_TRUE(lib.ids(std::nullopt).empty());
  EXPECT_TRUE(fs::is_empty(lib.dir / "recordings")) << "the FIFO's name and the mark are gone";
}

// The recordings and transcripts folders moved to another disk and linked back: a deletion removes
// what the program made there, and nothing comes back at the next start. A row naming a file
// outside the data folder and outside those folders' real places leaves that file alone.
TEST(Meetings, TheRecordingsAndTranscriptsFoldersCountAsInsideAtTheirRealPlace) {
  LibraryFolder lib(/*linked=*/true);
  const auto m = meeting_with_files(lib);
  const fs::path outside = lib.other_disk / "kept" / "2024-05-01-090000.wav";
  fs::create_directories(outside.parent_path());
  test::write_file(outside, one_second_wav());
  auto elsewhere = lib.state->library.insert(outside.string(), 1000, "auto");
  ASSERT_TRUE(elsewhere);

  ASSERT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, m.meeting.id), kDeleted);
  EXPECT_TRUE(fs::is_empty(lib.other_disk / "recordings"));
  EXPECT_TRUE(fs::is_empty(lib.other_disk / "transcripts"));
  ASSERT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, elsewhere->id), kDeleted);
  EXPECT_TRUE(test::read_file(outside) == one_second_wav()) << "a file outside is left alone";
  adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);  // the next start
  EXPECT_TRUE(lib.ids(std::nullopt).empty());
}

// A user's home folder with the data folder deep inside it, as on a real computer, and the user's
// own Music and Documents beside it. `linked`: the recordings and transcripts folders were moved
// into Music and Documents and linked back.
struct UserHome {
  TempDir home;
  fs::path data = home / ".local" / "share" / "com.quenlivar.app";
  fs::path music = home / "Music";
  fs::path documents = home / "Documents";
  std::unique_ptr<AppState> state;
  explicit UserHome(bool linked) {
    fs::create_directories(music);
    fs::create_directories(documents);
    fs::create_directories(data);
    if (linked) {
      fs::create_directory_symlink(music, data / "recordings");
      fs::create_directory_symlink(documents, data / "transcripts");
    } else {
      fs::create_directory(data / "recordings");
      fs::create_directory(data / "transcripts");
    }
    auto db = open_library(data);
    if (!db) throw std::runtime_error(db.error());
    state = std::make_unique<AppState>(std::move(*db), std::make_shared<test::FakeShell>(data), data);
  }
  Library& library() { return state->library; }
  // A meeting stored under `id`, as a library copied in or edited by hand may hold it.
  Meeting stored(const std::string& id, const fs::path& wav) {
    Meeting m{id, 1, wav.string(), 1000, "words", {{0, 1000, "words", ""}}, "", "en", "transcribed", ""};
    sqlite3_stmt* raw = nullptr;
    auto db = library().connection_for_tests();
    sqlite3_prepare_v2(db->get(), "INSERT INTO meetings VALUES (?1, 1, ?2, 1000, 'words', '[]', '', 'en', 'transcribed', '')",
                       -1, &raw, nullptr);
    Statement st(raw);
    sqlite3_bind_text(st.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, m.wav_path.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st.get()), SQLITE_DONE) << sqlite3_errmsg(db->get());
    return m;
  }
  // Every file in the home folder (files_below): what the linked folders hold is seen once, in
  // Music and Documents.
  std::map<std::string, std::string> files() const { return files_below(home.path()); }
  size_t times_logged(const std::string& line) const {
    const std::string log = test::read_file(data / "logs" / "quenlivar.log");
    size_t n = 0;
    for (size_t at = log.find(line + "\n"); at != std::string::npos; at = log.find(line + "\n", at + 1)) ++n;
    return n;
  }
};

// Ids read back from a library copied in, restored or edited by hand, that are no plain file name:
// such a meeting keeps no transcript copy. Transcribed (a copy written after the transcript and
// again after the notes) and deleted, it writes and removes nothing in the transcripts folder or
// anywhere else, the user's files where a path made of its id would lead included; the log says
// so once. The meeting itself goes as any other.
TEST(Meetings, AnIdThatIsNoFileNameKeepsNoCopyAndTouchesNoFile) {
  for (bool linked : {false, true}) {
    for (const std::string id : {std::string("../../../victim"), std::string("../victim"), std::string("Band/demo"),
                                 std::string(".."), std::string("."), std::string(), std::string("x\0y", 3),
                                 std::string("../recordings/Band/notes")}) {
      SCOPED_TRACE(std::to_string(linked) + " " + dump_json(Json(id)));
      UserHome user(linked);
      const fs::path transcripts = user.data / "transcripts";
      // Where a copy's path made of these ids would lead.
      for (const fs::path& mine : {user.home / ".local" / "victim.md", user.data / "victim.md",
                                   transcripts / "Band" / "demo.md", transcripts / "x",
                                   user.data / "recordings" / "Band" / "notes.md",
                                   user.home / "recordings" / "Band" / "notes.md"}) {
        fs::create_directories(mine.parent_path());
        test::write_file(mine, "the user's own");
      }
      // The same, named absolutely.
      const std::string absolute = (user.documents / "taxes").string();
      test::write_file(absolute + ".md", "the user's own");
      const auto before = user.files();

      for (const std::string& odd : {id, absolute}) {
        const Meeting m = user.stored(odd, user.data / "recordings" / "gone.wav");
        for (int write = 0; write < 2; ++write)
          EXPECT_EQ(write_copy_unless_deleted(user.library(), user.data, m),
                    std::unexpected(no_transcript_copy_text(odd)));
        EXPECT_EQ(delete_meeting(user.library(), user.data, odd), kDeleted);
        EXPECT_EQ(user.library().read(odd).error(), "That meeting is no longer on this PC.");
        EXPECT_EQ(user.times_logged(no_transcript_copy_text(odd)), 1u);
      }
      EXPECT_EQ(user.files(), before);
    }
  }
}

// With recordings linked to the user's Music and transcripts to Documents, only what lies directly
// in those folders is the program's own: a row naming a file in a subfolder of Music, a copy's
// path that climbs out of transcripts, and the files of the home folder beside them are left
// alone, and so is what the data folder holds elsewhere. A recording lies only in recordings, a
// copy only in transcripts.
TEST(Meetings, ALinkedFolderHoldsTheProgramsFilesOnlyDirectlyInIt) {
  UserHome user(/*linked=*/true);
  const fs::path data = user.data;
  for (const fs::path& mine : {user.music / "Band" / "demo.wav", user.music / "Band" / "notes.md",
                               user.documents / "Sub" / "taxes.pdf", user.home / "notes.md",
                               data / "download" / "x" / "y.zip"}) {
    fs::create_directories(mine.parent_path());
    test::write_file(mine, "the user's own");
  }
  const auto before = user.files();

  // A meeting whose row names the file in the subfolder: deleted, its copy with it, and the file
  // is still there.
  auto m = user.library().insert((data / "recordings" / "Band" / "demo.wav").string(), 1000, "auto");
  ASSERT_TRUE(m);
  test::write_file(user.documents / (m->id + ".md"), "# Meeting");
  EXPECT_EQ(delete_meeting(user.library(), data, m->id), kDeleted);
  EXPECT_TRUE(user.library().list(std::nullopt)->empty());
  EXPECT_EQ(user.files(), before);

  for (const fs::path& kept : {data / "recordings" / "Band" / "demo.wav", user.music / "Band" / "demo.wav",
                               data / "transcripts" / ".." / "Music" / "Band" / "notes.md",
                               data / "transcripts" / "Sub" / "taxes.pdf", user.documents / "Sub" / "taxes.pdf",
                               data / "transcripts" / ".." / "notes.md", data / "download" / "x" / "y.zip"}) {
    SCOPED_TRACE(kept.string());
    for (MeetingFile kind : {MeetingFile::recording, MeetingFile::transcript_copy})
      EXPECT_EQ(remove_inside_data_dir(data, kind, kept), kDeleted);
    EXPECT_TRUE(fs::exists(kept));
  }
  // The other side of the boundary, each file only as its own kind.
  const fs::path wav = data / "recordings" / "2024-05-01-101010.wav";
  const fs::path copy = user.documents / "a.md";
  for (const fs::path& file : {wav, copy}) test::write_file(file, "made by the program");
  EXPECT_EQ(remove_inside_data_dir(data, MeetingFile::transcript_copy, wav), kDeleted);
  EXPECT_EQ(remove_inside_data_dir(data, MeetingFile::recording, copy), kDeleted);
  EXPECT_TRUE(fs::exists(wav) && fs::exists(copy));
  EXPECT_EQ(remove_inside_data_dir(data, MeetingFile::recording, wav), kDeleted);
  EXPECT_EQ(remove_inside_data_dir(data, MeetingFile::transcript_copy, copy), kDeleted);
  EXPECT_FALSE(fs::exists(user.music / wav.filename()));
  EXPECT_FALSE(fs::exists(copy));
}

// The disk that holds the linked recordings or transcripts folder is not connected. A deletion
// that can make no mark in `recordings` is refused, the text naming the folder and where its link
// leads, and nothing is made where the link leads. With only `transcripts` away the meeting is
// deleted, the copy that may be there is logged and keeps the mark, and the first start with the
// disk back removes it.
TEST(Meetings, AFolderOnADiskThatIsNotConnectedIsNamedAndItsFilesWaitForIt) {
  UserHome user(/*linked=*/true);
  const fs::path recordings = user.data / "recordings";
  const fs::path wav = user.music / "2024-05-01-101010.wav";
  test::write_file(wav, one_second_wav());
  auto m = user.library().insert((recordings / wav.filename()).string(), 1000, "auto");
  ASSERT_TRUE(m);
  const fs::path copy = user.documents / (m->id + ".md");
  test::write_file(copy, "# Meeting");

  fs::rename(user.music, user.home / "unplugged");
  EXPECT_EQ(delete_meeting(user.library(), user.data, m->id),
            std::unexpected("Couldn't delete the meeting: " + unreachable_folder_text(recordings).value()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(user.music))) << "nothing is made where the link leads";
  fs::rename(user.home / "unplugged", user.music);
  EXPECT_EQ(user.library().list(std::nullopt)->size(), 1u);
  EXPECT_TRUE(test::read_file(wav) == one_second_wav());

  fs::rename(user.documents, user.home / "unplugged");
  EXPECT_EQ(delete_meeting(user.library(), user.data, m->id), kDeleted);
  EXPECT_TRUE(user.library().list(std::nullopt)->empty());
  EXPECT_FALSE(fs::exists(wav));
  const fs::path copy_seen = user.data / "transcripts" / copy.filename();
  EXPECT_EQ(user.times_logged("Deleted meeting " + m->id + ". Couldn't remove the transcript copy " + copy_seen.string() +
                              ": " + unreachable_folder_text(user.data / "transcripts").value() +
                              " Quenlivar tries again at its next start."),
            1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(user.documents)));
  fs::rename(user.home / "unplugged", user.documents);
  EXPECT_TRUE(fs::exists(copy));
  adopt_unlisted_recordings(user.library(), user.data);  // the next start
  EXPECT_TRUE(fs::is_empty(user.music)) << "the mark is gone";
  EXPECT_TRUE(fs::is_empty(user.documents)) << "the copy is gone";
}

// Where deletion removes a file and finds a link, it removes the link and never what it leads to:
// neither a planted mark of a meeting nobody has, with that id's copy a link to another meeting's
// recording, nor a meeting whose recording and copy are such links take that recording.
TEST(Meetings, DeletionRemovesALinkNeverWhatItLeadsTo) {
  LibraryFolder lib;
  const fs::path kept = lib.dir / "recordings" / "2024-05-01-090000.wav";
  test::write_file(kept, one_second_wav());
  ASSERT_TRUE(lib.state->library.insert(kept.string(), 1000, "auto"));

  const std::string unknown = "5f0c1b2e-8a47-4d8e-9c1a-3b7e2f6d4a90";
  test::write_file(lib.dir / "recordings" / ("quenlivar-deleted-" + unknown), "");
  fs::create_symlink(kept, lib.dir / "transcripts" / (unknown + ".md"));
  adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);  // the next start
  EXPECT_TRUE(test::read_file(kept) == one_second_wav()) << "the other recording is whole";
  EXPECT_TRUE(fs::is_empty(lib.dir / "transcripts")) << "the link itself is gone";

  const fs::path link = lib.dir / "recordings" / "2024-05-01-100000.wav";
  fs::create_symlink(kept, link);
  auto linked = lib.state->library.insert(link.string(), 1000, "auto");
  ASSERT_TRUE(linked);
  fs::create_symlink(kept, lib.dir / "transcripts" / (linked->id + ".md"));
  ASSERT_TRUE(delete_meeting(lib.state->library, lib.state->data_dir, linked->id));
  EXPECT_TRUE(test::read_file(kept) == one_second_wav()) << "the other recording is whole";
  EXPECT_TRUE(fs::is_empty(lib.dir / "transcripts"));
  EXPECT_EQ(names_in(lib.dir / "recordings"), Ids{"2024-05-01-090000.wav"});
}

// A data folder moved or restored since the row was written: its stored path leads nowhere, and
// the recording is found by its name in `recordings`.
TEST(Meetings, DeleteFindsTheRecordingByNameWhenItsPathNoLongerResolves) {
  LibraryFolder lib;
  const fs::path wav = lib.dir / "recordings" / "2024-05-01-101010.wav";
  test::write_file(wav, one_second_wav());
  auto m = lib.state->library.insert("/moved/away/recordings/2024-05-01-101010.wav", 1000, "auto");
  ASSERT_TRUE(m);
  test::write_file(lib.dir / "transcripts" / (m->id + ".md"), "# Meeting");

  ASSERT_TRUE(delete_meeting(lib.state->library, lib.state->data_dir, m->id));
  EXPECT_TRUE(fs::is_empty(lib.dir / "recordings"));
  EXPECT_TRUE(fs::is_empty(lib.dir / "transcripts"));
  adopt_unlisted_recordings(lib.state->library, lib.state->data_dir);
  EXPECT_TRUE(lib.ids(std::nullopt).empty());
}

// A library copied from elsewhere or edited by hand may store any path as a meeting's recording,
// but only an entry directly in the real recordings folder is one. Meetings whose rows name the
// library itself, the settings, a model, a tool, the log, another meeting's recording, copy or
// deletion mark, or an import under way are deleted and remove none of them; after a restart the
// library is whole and no recording comes back as a new meeting. Also with both folders linked to
// another disk.
TEST(Meetings, AStoredPathRemovesNothingButARecordingOfItsOwn) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked);
    LibraryFolder lib(linked);
    const fs::path data = lib.dir.path();
    const auto kept = meeting_with_files(lib);
    ASSERT_TRUE(lib.state->library.store_text(kept.meeting.id, "words", {{0, 1000, "words", ""}}, "notes", "ready"));
    // A deletion that a kill cut short once its row was gone: its recording and mark wait for the
    // next start.
    const fs::path waiting_wav = data / "recordings" / "2024-05-01-120000.wav";
    test::write_file(waiting_wav, one_second_wav());
    auto waiting = lib.state->library.insert(waiting_wav.string(), 1000, "auto");
    ASSERT_TRUE(waiting);
    DeletionCrashPoints killed{[](DeletionStep step) { return step == DeletionStep::row_removed; }};
    ASSERT_EQ(delete_meeting(lib.state->library, data, waiting->id, {}, killed), kDeleted);
    const fs::path waiting_mark = mark_of(lib, waiting->id);
    const fs::path import = data / "recordings" / "quenlivar-import-2024-05-01-130000.wav";
    const fs::path log = logs_dir(data) / "quenlivar.log";
    const std::map<fs::path, std::string> lasting = {{settings_path(data), R"({"locale":"es"})"},
                                                     {models_dir(data) / "ggml-small.bin", "model"},
                                                     {bin_dir(data) / "whisper-cli", "tool"}};
    auto files = lasting;
    files.insert({{log, "Quenlivar opened.\n"}, {import, "an import under way"}});
    for (const auto& [file, bytes] : files) {
      fs::create_directories(file.parent_path());
      test::write_file(file, bytes);
    }
    const auto before = files_below(data);
    const auto before_elsewhere = files_below(lib.other_disk.path());

    for (const fs::path& stored :
         {data / "meetings.db", settings_path(data), models_dir(data) / "ggml-small.bin",
          data / "recordings" / ".." / "meetings.db", data / "transcripts" / ".." / "settings.json", log,
          bin_dir(data) / "whisper-cli", waiting_mark, import, kept.wav, kept.copy, data, data / "recordings"}) {
      SCOPED_TRACE(stored.string());
      auto m = lib.state->library.insert(stored.string(), 1000, "auto");
      ASSERT_TRUE(m);
      EXPECT_EQ(delete_meeting(lib.state->library, data, m->id), kDeleted);
      EXPECT_TRUE(fs::is_regular_file(data / "meetings.db"));
    }
    EXPECT_EQ(changed_files(before, files_below(data)), Ids{});
    EXPECT_EQ(changed_files(before_elsewhere, files_below(lib.other_disk.path())), Ids{});
    EXPECT_EQ(test::read_file(log).rfind("Quenlivar opened.\n", 0), 0u);

    // The next start, on the library opened anew, finishes the deletion that was cut short and
    // takes nothing else.
    auto reopened = open_library(data);
    ASSERT_TRUE(reopened) << reopened.error();
    Library again(std::move(*reopened));
    adopt_unlisted_recordings(again, data);
    auto listed = again.list(std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u) << "no meeting lost, none come back";
    EXPECT_EQ((*listed)[0].id, kept.meeting.id);
    EXPECT_EQ((*listed)[0].transcript, "words");
    EXPECT_EQ((*listed)[0].summary_md, "notes");
    EXPECT_FALSE(fs::exists(waiting_wav));
    EXPECT_FALSE(fs::exists(waiting_mark));
    EXPECT_TRUE(test::read_file(kept.wav) == one_second_wav());
    EXPECT_EQ(test::read_file(kept.copy), "# Meeting");
    for (const auto& [file, bytes] : lasting) EXPECT_EQ(test::read_file(file), bytes) << file;
  }
}

// An id that is a plain name but too long for the name of its deletion mark (a file name holds at
// most 255 bytes, the mark's 18 of them its prefix) is deleted as an id that can be no file name
// is: without a mark, its recording and copy removed, and nothing of it comes back at the next
// start. Nor does it keep a copy when the name the copy is written under (its own and
// ".partial") would be too long.
TEST(Meetings, AnIdTooLongForItsMarksNameIsDeletedWithoutOne) {
  for (size_t length : {237u, 238u, 244u, 245u, 255u, 300u}) {
    SCOPED_TRACE(length);
    LibraryFolder lib;
    const auto m = meeting_with_files(lib);
    fs::remove(m.copy);
    const std::string id(length, 'a');
    lib.exec("UPDATE meetings SET id = '" + id + "'");
    Meeting stored = m.meeting;
    stored.id = id;
    const bool with_copy = length + std::string(".md.partial").size() <= 255;
    const auto written = write_copy_unless_deleted(lib.state->library, lib.state->data_dir, stored);
    if (with_copy) {
      EXPECT_TRUE(written) << written.error();
    } else {
      EXPECT_EQ(written, std::unexpected(no_transcript_copy_text(id)));
    }
    EXPECT_EQ(names_in(lib.dir / "transcripts"), with_copy ? Ids{id + ".md"} : Ids{});

    EXPECT_EQ(delete_meeting(lib.state->library, lib.state->data_dir, id), kDeleted);
    EXPECT_EQ(log_of(lib).find("Couldn't"), std::string::npos) << log_of(lib);
    start_and_expect_nothing_left(lib);
  }
}

TEST(Meetings, RemoveInsideDataDir) {
  TempDir root;
  const fs::path data = root / "com.quenlivar.app";
  const fs::path sibling = root / "com.quenlivar.app2";
  fs::create_directories(data / "recordings");
  fs::create_directories(sibling);
  test::write_file(sibling / "x.wav", "x");
  EXPECT_TRUE(remove_inside_data_dir(data, MeetingFile::recording, sibling / "x.wav"));
  EXPECT_TRUE(fs::exists(sibling / "x.wav")) << "a sibling folder with the same beginning is outside";

  // Reached through a symbolic link, from either side.
  fs::create_directory_symlink(data, root / "link");
  test::write_file(data / "recordings" / "y.wav", "y");
  EXPECT_TRUE(remove_inside_data_dir(root / "link", MeetingFile::recording, data / "recordings" / "y.wav"));
  EXPECT_FALSE(fs::exists(data / "recordings" / "y.wav"));
  test::write_file(data / "recordings" / "z.wav", "z");
  EXPECT_TRUE(
      remove_inside_data_dir(data, MeetingFile::recording, root / "link" / "recordings" / ".." / "recordings" / "z.wav"));
  EXPECT_FALSE(fs::exists(data / "recordings" / "z.wav"));

  // A link inside the data folder that points outside leads outside.
  fs::create_symlink(sibling / "x.wav", data / "recordings" / "escape.wav");
  EXPECT_TRUE(remove_inside_data_dir(data, MeetingFile::recording, data / "recordings" / "escape.wav"));
  EXPECT_TRUE(fs::exists(sibling / "x.wav"));
  // The data folder itself is never removed.
  EXPECT_TRUE(remove_inside_data_dir(data, MeetingFile::recording, data / "recordings"));
  EXPECT_TRUE(fs::exists(data / "recordings"));
}

TEST(Meetings, EmitMeetingUpdated) {
  LibraryFolder lib;
  auto m = lib.state->library.insert("/x.wav", 1, "auto");
  ASSERT_TRUE(m);
  emit_meeting_updated(lib.shell, *m);
  auto events = lib.shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "meeting-updated");
  EXPECT_EQ(events[0].second, meeting_to_json(*m));
  lib.shell->on_emit = [](const std::string&, const Json&) { throw std::runtime_error("window gone"); };
  emit_meeting_updated(lib.shell, *m);  // a failing emit is ignored
}

}  // namespace
}  // namespace qv
