// The answers that carry meetings (list_meetings, get_meeting, the other commands that answer a
// Meeting, and meeting-updated) are written straight from the rows; the road through a tree of
// every meeting stays as the reference. For a table of libraries both roads must give the page
// the same bytes, and the same errors and skipped rows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app_state.h"
#include "commands/commands.h"
#include "common/text.h"
#include "core/data_layout.h"
#include "core/export.h"
#include "core/library.h"
#include "core/meeting_events.h"
#include "core/meeting_json.h"
#include "core/meetings.h"
#include "platform/page_channel.h"
#include "tests/support/disk_faults.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A shell whose events go into a page channel, as the fronts' do.
class ChannelShell final : public Shell {
 public:
  // Events go to the public channel so tests can drain and encode them as the page receives them;
  // resource_dir is empty and open_path succeeds without doing anything.
  explicit ChannelShell(fs::path dir) : dir_(std::move(dir)) {}
  void emit(const std::string& event, const Json& payload) override { channel.emit(event, payload); }
  void emit_text(const std::string& event, JsonText payload) override { channel.emit_text(event, std::move(payload)); }
  fs::path app_data_dir() const override { return dir_; }
  fs::path resource_dir() const override { return {}; }
  std::expected<void, std::string> open_path(const std::string&) override { return {}; }
  PageChannel channel;

 private:
  fs::path dir_;
};

// Owns a temporary folder, the library opened in it and an AppState built on that library; the
// shell gets the state through manage. The constructor throws if the library cannot open, which
// fails the test.
struct LibraryFolder {
  test::TempDir dir;
  std::shared_ptr<ChannelShell> shell = std::make_shared<ChannelShell>(dir.path());
  std::unique_ptr<AppState> state;
  LibraryFolder() {
    auto db = open_library(dir.path());
    if (!db) throw std::runtime_error(db.error());
    state = std::make_unique<AppState>(std::move(*db), shell, dir.path());
    shell->manage(state.get());
  }
  // The raw SQLite handle behind the library, used to write rows the program's own writer would
  // never produce.
  sqlite3* db() { return state->library.connection_for_tests()->get(); }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db()) << sql;
  }
  // A row with every text given as bytes, unchecked, as an older program or a hand edit may leave it.
  void row(const std::string& id, int64_t created, const std::string& transcript, const std::string& segments_json,
           const std::string& notes = "", const std::string& wav = "/r.wav", const std::string& error = "") {
    sqlite3_stmt* raw = nullptr;
    // Values go in by position, so they follow the table's column order: id, created, wav path,
    // duration fixed at 5000, transcript, segments, notes, language 'en', status 'ready', error.
    sqlite3_prepare_v2(db(), "INSERT INTO meetings VALUES (?1, ?2, ?3, 5000, ?4, ?5, ?6, 'en', 'ready', ?7)", -1, &raw,
                       nullptr);
    Statement s(raw);
    // texts[i] binds to slots[i]: the id to 1, the wav path to 3, and so on. Slot 2, the created
    // time, is bound as an integer after the loop.
    const std::string* texts[] = {&id, &wav, &transcript, &segments_json, &notes, &error};
    const int slots[] = {1, 3, 4, 5, 6, 7};
    for (int i = 0; i < 6; ++i)
      sqlite3_bind_text(s.get(), slots[i], texts[i]->data(), static_cast<int>(texts[i]->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 2, created);
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_DONE) << sqlite3_errmsg(db());
  }
  // The folders of the recordings and the transcript copies, made; answers the recordings folder.
  fs::path file_folders() {
    fs::create_directories(transcripts_dir(dir.path()));
    const fs::path recordings = recordings_dir(dir.path());
    fs::create_directories(recordings);
    return recordings;
  }
  // A meeting stored through the program's own writer.
  void stored(const std::string& transcript, const std::vector<Segment>& segments, const std::string& notes = "") {
    // A path with a space and double quotes, so escaping is exercised; store_text then sets the
    // transcript, segments and notes with status "transcribed".
    auto m = state->library.insert("/d/recordings/a \"b\".wav", 61000, "auto");
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(state->library.store_text(m->id, transcript, segments, notes, "transcribed"));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db(), "SELECT id FROM meetings", -1, &raw, nullptr);
    Statement s(raw);
    // Each id is read with its byte length, so ids holding invalid bytes come back exactly as
    // stored.
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)),
                       static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
    return out;
  }
};

std::string controls() {
  std::string s;
  // Every byte from 0 to 0x1f, NUL included; appending char by char keeps the NUL inside the
  // std::string.
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s;
}

// Mixes non-ASCII text, quotes, a backslash, a slash, a DEL byte and all the control bytes.
// Joining through a std::string keeps the NUL from cutting the text short.
const std::string kAwkward = "Caf\u00e9 \u65e5\u672c \U0001F600 \u2028 \x7f \"q\" \\ a/b " + controls();

// The libraries of the table; each fills an empty one.
const std::vector<std::pair<const char*, std::function<void(LibraryFolder&)>>>& libraries() {
  // Built once on first use and shared by every test; each entry's function fills a fresh
  // LibraryFolder.
  static const std::vector<std::pair<const char*, std::function<void(LibraryFolder&)>>> table = {
      {"empty", [](LibraryFolder&) {}},
      {"damaged stored segments",
       [](LibraryFolder& l) {
         // Segment texts that break the reader's rules in different ways: bad JSON, the wrong
         // shape, a duplicate key, negative or non-integer times, a lone surrogate, a null
         // speaker, a raw tab, trailing data. Both roads must treat each one the same way.
         const char* damaged[] = {
             "{bad", "not json", "", "[", R"([{"startMs":1}])", R"({"startMs":1,"endMs":2,"text":"a"})",
             R"([{"startMs":1,"endMs":2,"text":"a","text":"b"}])", R"([{"startMs":-1,"endMs":2,"text":"a"}])",
             R"([{"startMs":1e3,"endMs":2,"text":"a"}])", R"([{"startMs":1,"endMs":2,"text":"\ud800"}])",
             R"([{"startMs":1,"endMs":2,"text":"a","speaker":null}])", "[{\"startMs\":1,\"endMs\":2,\"text\":\"a\tb\"}]",
             R"([{"startMs":1,"endMs":2,"text":"a"}] [])",
             // Readable, but not in the writer's form: read and written again.
             R"( [ {"text":"b\u00e9\/\u0041","endMs":4,"startMs":3,"extra":[1,{"x":null}]} ] )",
             R"([{"startMs":01,"endMs":2,"text":"a","speaker":"1"}])",
             R"([{"startMs":-0,"endMs":0,"text":"\u001F\u000a","speaker":"\ud83d\ude00"}])",
         };
         int i = 0;
         // Rows get ids damaged-0, damaged-1, … and created times 100, 101, …, so every row has a
         // distinct id and a distinct order.
         for (const char* d : damaged) l.row("damaged-" + std::to_string(i), 100 + i, "text " + std::to_string(i), d), ++i;
         l.exec("UPDATE meetings SET segments_json = x'5b5d' WHERE id = 'damaged-0'");  // a blob: unreadable row
         l.exec("UPDATE meetings SET transcript = 7 WHERE id = 'damaged-1'");  // stored as text '7'
       }},
      {"non-ASCII and control characters",
       [](LibraryFolder& l) {
         // An end time of UINT64_MAX shows the largest value passes through both writers
         // unchanged.
         l.stored(kAwkward, {{0, 1000, kAwkward, "mic"}, {1000, UINT64_MAX, "\u00f1" + controls(), kAwkward}},
                  "## Notas\n\n- " + kAwkward);
         l.row("hand", 5, kAwkward,
               R"([{"startMs":0,"endMs":1,"text":"caf\u00e9 \ud83d\ude00 \u2028 \u001f\b\"","speaker":"sp\u00e9"}])",
               kAwkward, "/" + kAwkward + ".wav", kAwkward);
         // Sets created_ms to the smallest signed 64-bit value and duration to -1, values the
         // program's writer does not produce.
         l.exec("UPDATE meetings SET created_ms = -9223372036854775807 - 1, duration_ms = -1 WHERE id = 'hand'");
       }},
      {"very long transcripts",
       [](LibraryFolder& l) {
         std::string transcript;
         std::vector<Segment> segments;
         // Grows until the transcript passes 1.2 million bytes, with one segment per 700 ms step
         // (segment 97 runs 67900 to 68550). Every 97th text holds quotes and a newline and every
         // 1013th the awkward text, so escaping is tested deep inside a long answer.
         for (uint64_t i = 0; transcript.size() < 1'200'000; ++i) {
           std::string text = "Segment " + std::to_string(i) + (i % 97 == 0 ? " said \"so\"\n" : " plain words here.");
           if (i % 1013 == 0) text += kAwkward;
           transcript += text + ' ';
           segments.push_back({i * 700, i * 700 + 650, text, std::to_string(i % 4)});
         }
         l.stored(transcript, segments, "notes");
         // A second meeting: the first 100000 bytes of that transcript, no segments, and 200000
         // bytes of notes.
         l.stored(transcript.substr(0, 100000), {}, std::string(200000, 'n'));
       }},
      {"invalid UTF-8",
       [](LibraryFolder& l) {
         // Invalid bytes stored through the program's own writer, then rows with invalid bytes in
         // one column each, the id among them.
         l.stored("caf\xc3 stored \xff", {{0, 1, "half \xe2\x82", "\xff"}}, "\xed\xa0\x80 surrogate");
         l.row("bad-transcript", 10, "sixteen ascii by\xff then more", "[]");
         l.row("bad-segments", 11, "fine", "[{\"startMs\":1,\"endMs\":2,\"text\":\"\xc3\",\"speaker\":\"\"}]");
         l.row("bad-notes", 12, "fine", "[]", "\xf8\x88\x80\x80\x80");
         l.row("bad-id-\xff", 13, "fine", "[]");
         l.row("good", 14, "fine", R"([{"startMs":1,"endMs":2,"text":"ok","speaker":""}])");
       }},
  };
  return table;
}

// No query, empty, blank, and words that match some rows; each one runs against every library in
// the table.
const std::optional<std::string> kQueries[] = {std::nullopt, "", "  ", "text", "caf\u00e9", "segment plain", "fine"};

// Today's road: the meetings read into records, then a tree of them.
std::expected<std::string, std::string> listing_by_tree(LibraryFolder& l, const std::optional<std::string>& query) {
  auto list = l.state->library.list(query);
  if (!list) return std::unexpected(list.error());
  Json out = Json::array();
  for (const auto& m : *list) out.push_back(meeting_to_json(m));
  return dump_json(out);
}

// What the page receives for one command: the channel's text of its answer.
std::string page_answer(LibraryFolder& l, const std::string& name, const Json& args) {
  // Request id 42 ties the answer to the channel's responder. invoke_handler must take the name,
  // and drain returns everything queued, which is encoded as one batch.
  Request r{name, args, l.shell->channel.responder_for(42), l.shell};
  EXPECT_TRUE(invoke_handler(r)) << name;
  return PageChannel::encode(l.shell->channel.drain());
}

std::string page_text(PageMessage::Kind kind, Json value) {
  // The encoded batch that a single answer with id 42 would give, for comparing with page_answer.
  return PageChannel::encode({PageMessage{kind, 42, {}, std::move(value)}});
}

TEST(MeetingAnswers, ListingIsByteForByteTheTreeRoad) {
  for (const auto& [name, fill] : libraries()) {
    LibraryFolder l;
    fill(l);
    for (const auto& query : kQueries) {
      const std::string what = std::string(name) + " / " + query.value_or("<none>");
      // Each road's stderr is captured on its own, because skipped rows are reported there.
      testing::internal::CaptureStderr();
      auto by_tree = listing_by_tree(l, query);
      const std::string tree_skips = testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      auto by_text = l.state->library.list_json(query);
      const std::string text_skips = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(by_tree) << what << by_tree.error();
      ASSERT_TRUE(by_text) << what << by_text.error();
      // list_json's text must equal the tree's dump byte for byte, not merely parse to the same
      // value.
      EXPECT_EQ(by_text->view(), *by_tree) << what;
      EXPECT_EQ(text_skips, tree_skips) << what << ": the same rows are skipped, with the same lines";

      Json args = Json::object();
      if (query) args["query"] = *query;
      // The page call's stderr is captured and dropped, so skip lines already compared above stay
      // out of the test's output.
      testing::internal::CaptureStderr();
      const std::string page = page_answer(l, "list_meetings", args);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(page, page_text(PageMessage::Resolve, Json::parse(*by_tree))) << what;
    }
  }
}

TEST(MeetingAnswers, OneMeetingIsByteForByteTheTreeRoad) {
  for (const auto& [name, fill] : libraries()) {
    LibraryFolder l;
    fill(l);
    // Every stored id plus one that is absent, so the error path is compared too.
    auto ids = l.ids();
    ids.push_back("no-such-meeting");
    for (const std::string& id : ids) {
      const std::string what = std::string(name) + " / " + id;
      auto row = l.state->library.read(id);
      auto text = l.state->library.read_json(id);
      // read and read_json must agree on success; on failure they give the same text, and
      // get_meeting rejects the call with it.
      ASSERT_EQ(text.has_value(), row.has_value()) << what;
      if (!row) {
        EXPECT_EQ(text.error(), row.error()) << what;
        EXPECT_EQ(page_answer(l, "get_meeting", {{"meetingId", id}}), page_text(PageMessage::Reject, Json(row.error())))
            << what;
        continue;
      }
      const Json tree = meeting_to_json(*row);
      EXPECT_EQ(text->view(), dump_json(tree)) << what;
      EXPECT_EQ(page_answer(l, "get_meeting", {{"meetingId", id}}), page_text(PageMessage::Resolve, tree)) << what;

      // A command that answers a Meeting record, and the event that carries one.
      Request r{"x", Json::object(), l.shell->channel.responder_for(42), l.shell};
      respond_meeting(r.responder, *row);
      EXPECT_EQ(PageChannel::encode(l.shell->channel.drain()), page_text(PageMessage::Resolve, tree)) << what;
      emit_meeting_updated(l.shell, *row);
      EXPECT_EQ(PageChannel::encode(l.shell->channel.drain()),
                PageChannel::encode({PageMessage{PageMessage::Event, 0, "meeting-updated", tree}}))
          << what;
    }
  }
}

// A record in memory with invalid bytes: answers and events replace each odd byte with U+FFFD,
// matching meeting_to_json of a copy in which those replacements were made by hand.
TEST(MeetingAnswers, ARecordThatIsNotUtf8IsAnsweredWithItsOddBytesReplaced) {
  LibraryFolder l;
  Meeting m;
  m.id = "m";
  m.wav_path = "/recordings/\xff.wav";
  m.segments = {{0, 1, "caf\xc3", ""}};
  Meeting shown = m;
  shown.wav_path = "/recordings/\uFFFD.wav";
  shown.segments[0].text = "caf\uFFFD";
  Request r{"x", Json::object(), l.shell->channel.responder_for(42), l.shell};
  respond_meeting(r.responder, m);
  EXPECT_EQ(PageChannel::encode(l.shell->channel.drain()), page_text(PageMessage::Resolve, meeting_to_json(shown)));
  emit_meeting_updated(l.shell, m);
  EXPECT_EQ(PageChannel::encode(l.shell->channel.drain()),
            PageChannel::encode({PageMessage{PageMessage::Event, 0, "meeting-updated", meeting_to_json(shown)}}));
}

// A recording's path is the bytes of its file's name: in a data folder named in Latin-1 the row is
// read, listed and found by a search like any other, the record keeping the bytes and the page
// getting U+FFFD for each odd byte. Every other text column is read as U+FFFD in the record too.
TEST(MeetingAnswers, ARecordingPathInAnotherEncodingIsReadAsItsBytes) {
  LibraryFolder l;
  const std::string wav = "/home/Jos\xe9/.local/share/com.quenlivar.app/recordings/a.wav";
  l.row("latin", 20, "budget talk", "[]", "", wav);
  l.row("bad-error", 21, "budget talk", "[]", "", wav, "Couldn't read " + wav);
  Meeting shown;
  shown.id = "latin";
  shown.created_ms = 20;
  shown.wav_path = "/home/Jos\uFFFD/.local/share/com.quenlivar.app/recordings/a.wav";
  shown.duration_ms = 5000;
  shown.transcript = "budget talk";
  shown.language = "en";
  shown.status = "ready";

  auto read = l.state->library.read("latin");
  ASSERT_TRUE(read) << read.error();
  // The record keeps the raw bytes of the path; only the page's answer replaces them.
  EXPECT_EQ(read->wav_path, wav);
  EXPECT_EQ(page_answer(l, "get_meeting", {{"meetingId", "latin"}}),
            page_text(PageMessage::Resolve, meeting_to_json(shown)));
  Meeting bad_error = shown;
  bad_error.id = "bad-error";
  bad_error.created_ms = 21;
  bad_error.error = "Couldn't read " + shown.wav_path;
  auto bad_read = l.state->library.read("bad-error");
  ASSERT_TRUE(bad_read) << bad_read.error();
  EXPECT_EQ(bad_read->error, bad_error.error);
  for (const auto& query : {std::optional<std::string>(), std::optional<std::string>("budget")}) {
    Json args = Json::object();
    if (query) args["query"] = *query;
    testing::internal::CaptureStderr();
    const std::string page = page_answer(l, "list_meetings", args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no row is skipped";
    // bad-error (created 21) comes before latin (created 20), since the listing is newest first.
    EXPECT_EQ(page, page_text(PageMessage::Resolve, Json::array({meeting_to_json(bad_error), meeting_to_json(shown)})))
        << query.value_or("");
  }

  // A failure stored through the program's own writer keeps the row readable.
  ASSERT_TRUE(l.state->library.write_status("latin", "error", "Couldn't read " + wav));
  auto failed = l.state->library.read("latin");
  ASSERT_TRUE(failed) << failed.error();
  // As in the hand-written row, the error column reads back with U+FFFD, while wav_path alone
  // keeps its bytes.
  EXPECT_EQ(failed->error, "Couldn't read " + shown.wav_path);
}

// The value the page's bridge reads from one answer: the batch must be strict JSON (valid UTF-8).
Json page_value(LibraryFolder& l, const std::string& name, const Json& args) {
  const std::string text = page_answer(l, name, args);
  // Parsed without throwing: a batch that is not JSON comes back discarded instead of raising an
  // exception.
  const Json batch = Json::parse(text, nullptr, false);
  EXPECT_FALSE(batch.is_discarded()) << name << " answered text that is not JSON: " << text;
  // Returns null unless the batch holds exactly one message; the checks above have already failed
  // in that case.
  if (batch.is_discarded() || batch.size() != 1) return nullptr;
  EXPECT_EQ(batch[0]["kind"], "resolve") << name << ": " << text;
  return batch[0]["value"];
}

// Bytes that are not UTF-8 in any text column (a damaged library, an older writer): the meeting is
// listed, found by a search, opened, exported and deleted like any other, each odd byte answered as
// U+FFFD, and the stored bytes stay as they are until the row goes.
TEST(MeetingAnswers, OddBytesInAnyTextColumnLeaveTheMeetingInTheLibrary) {
  // Each case damages one column of the row 'odd'; its `shown` function edits the expected record
  // into what the page should see.
  struct Case {
    const char* column;
    std::string bytes;  // for wav_path: the file's name in `recordings`
    std::function<void(Meeting&)> shown;
  } cases[] = {
      {"id", "odd-\xff", [](Meeting& m) { m.id = "odd-\uFFFD"; }},
      {"wav_path", "odd-\xe9.wav", [](Meeting& m) { m.wav_path.insert(m.wav_path.size() - 4, "-\uFFFD"); }},
      {"transcript", "budget talk \xc3 end", [](Meeting& m) { m.transcript = "budget talk \uFFFD end"; }},
      {"segments_json", R"([{"startMs":1,"endMs":2,"text":"caf)" "\xc3" R"(","speaker":")" "\xff" R"("}])",
       [](Meeting& m) { m.segments = {{1, 2, "caf\uFFFD", "\uFFFD"}}; }},
      {"summary_md", "## Notes \xff", [](Meeting& m) { m.summary_md = "## Notes \uFFFD"; }},
      {"language", "e\xffs", [](Meeting& m) { m.language = "e\uFFFDs"; }},
      {"status", "ready\xfe", [](Meeting& m) { m.status = "ready\uFFFD"; }},
      {"error", "Couldn't read \xff", [](Meeting& m) { m.error = "Couldn't read \uFFFD"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    LibraryFolder l;
    const fs::path recordings = l.file_folders();
    l.row("good", 10, "budget plan", "[]", "", (recordings / "good.wav").string());
    l.row("odd", 20, "budget talk", "[]", "", (recordings / "odd.wav").string());
    // For wav_path the odd bytes form the file name inside the recordings folder; every other
    // column stores the bytes as they are.
    const std::string stored = std::string(c.column) == "wav_path" ? (recordings / c.bytes).string() : c.bytes;
    const std::string set = "UPDATE meetings SET " + std::string(c.column) + " = ?1 WHERE id = 'odd'";
    const std::string count = "SELECT count(*) FROM meetings WHERE " + std::string(c.column) + " = ?1";
    // The column name is spliced into the SQL from the case table, while the value is bound. A
    // SELECT returns the count; any other statement returns the step's result code, SQLITE_DONE
    // for the update.
    auto run = [&](const std::string& sql) {
      sqlite3_stmt* raw = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(l.db(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(l.db());
      Statement s(raw);
      sqlite3_bind_text(s.get(), 1, stored.data(), static_cast<int>(stored.size()), SQLITE_TRANSIENT);
      const int rc = sqlite3_step(s.get());
      return rc == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : rc;
    };
    ASSERT_EQ(run(set), SQLITE_DONE);

    // Fields in declaration order: id, created, wav path, duration, transcript, segments, notes,
    // language, status, error.
    Meeting good{"good", 10, (recordings / "good.wav").string(), 5000, "budget plan", {}, "", "en", "ready", ""};
    Meeting shown{"odd", 20, (recordings / "odd.wav").string(), 5000, "budget talk", {}, "", "en", "ready", ""};
    c.shown(shown);
    // The recording goes at the raw stored path in the wav_path case, and at the plain odd.wav
    // path otherwise.
    const fs::path wav = std::string(c.column) == "wav_path" ? fs::path(stored) : fs::path(shown.wav_path);
    test::write_file(wav, "RIFF");
    test::write_file(transcript_path(l.dir.path(), shown.id).value(), "# Meeting");

    testing::internal::CaptureStderr();
    // odd (created 20) is listed before good (created 10), and "talk" below matches only odd's
    // transcript.
    EXPECT_EQ(page_value(l, "list_meetings", Json::object()), Json::array({meeting_to_json(shown), meeting_to_json(good)}));
    EXPECT_EQ(page_value(l, "list_meetings", {{"query", "talk"}}), Json::array({meeting_to_json(shown)}));
    EXPECT_EQ(page_value(l, "list_meetings", {{"query", "budget"}}),
              Json::array({meeting_to_json(shown), meeting_to_json(good)}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no row is skipped";

    // The page asks by the id it was given.
    EXPECT_EQ(page_value(l, "get_meeting", {{"meetingId", shown.id}}), meeting_to_json(shown));
    EXPECT_EQ(page_value(l, "export_meeting", {{"meetingId", shown.id}, {"format", "txt"}}),
              Json({{"filename", "quenlivar-" + shown.id + ".txt"}, {"text", export_text(shown, "txt")}}));
    // Counting rows whose column equals the stored bytes still finds one after all the reads.
    EXPECT_EQ(run(count), 1) << "reading leaves the stored bytes as they are";

    // Deletion answers null and removes the row, its recording and its transcript copy.
    EXPECT_EQ(page_value(l, "delete_meeting", {{"meetingId", shown.id}}), nullptr);
    EXPECT_EQ(page_value(l, "list_meetings", Json::object()), Json::array({meeting_to_json(good)}));
    EXPECT_FALSE(fs::exists(wav)) << "its recording goes with it";
    EXPECT_FALSE(fs::exists(transcript_path(l.dir.path(), shown.id).value()));
  }
}

// Rows the page lists under one id (a damaged id beside one spelled with a real U+FFFD, or two
// damaged ids): opening, exporting, processing and deleting by that id are refused, and the rows,
// their recordings and the copy stay as they were. A damaged id that one row alone reads as works.
TEST(MeetingAnswers, AnIdThatSeveralMeetingsReadAsIsRefused) {
  struct Case {
    const char* what;
    std::string first, second;  // the stored ids; the page asks by the first one's text
    bool alike;
  } cases[] = {
      {"a damaged id beside one spelled with U+FFFD", "odd-\xff", "odd-\uFFFD", true},
      {"two damaged ids", "odd-\xfe", "odd-\xff", true},
      {"a damaged id beside one that reads otherwise", "odd-\xff", "odd-\xff\xfe", false},
  };
  // The text the page sees for any id whose odd bytes read as one U+FFFD.
  const std::string asked = "odd-\uFFFD";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryFolder l;
    const fs::path recordings = l.file_folders();
    const fs::path wavs[] = {recordings / "first.wav", recordings / "second.wav"};
    // The copies are named after each id's valid-UTF-8 text, so when two ids read alike both name
    // the same file.
    const fs::path copies[] = {transcript_path(l.dir.path(), to_valid_utf8(c.first)).value(),
                               transcript_path(l.dir.path(), to_valid_utf8(c.second)).value()};
    l.row(c.first, 10, "first talk", "[]", "", wavs[0].string());
    l.row(c.second, 20, "second talk", "[]", "", wavs[1].string());
    for (const auto& file : {wavs[0], wavs[1], copies[0], copies[1]}) test::write_file(file, "kept");
    auto rows = [&] {
      std::vector<std::string> out;
      sqlite3_stmt* raw = nullptr;
      // hex(id) keeps raw id bytes comparable, and joining every column lets one string stand for
      // a whole row, so any change to any column shows.
      const char* sql =
          "SELECT hex(id) || created_ms || wav_path || duration_ms || transcript || segments_json || summary_md || "
          "language || status || error FROM meetings ORDER BY rowid";
      EXPECT_EQ(sqlite3_prepare_v2(l.db(), sql, -1, &raw, nullptr), SQLITE_OK);
      Statement s(raw);
      while (sqlite3_step(s.get()) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
      return out;
    };
    const auto before = rows();
    ASSERT_EQ(before.size(), 2u);
    const Json listed = page_value(l, "list_meetings", Json::object());
    ASSERT_EQ(listed.size(), 2u);
    // listed[1] is the first row (created 10), because the listing is newest first.
    EXPECT_EQ(listed[1]["id"], asked);
    EXPECT_EQ(listed[0]["id"] == asked, c.alike) << "the page sees the second under the same id";

    const Json by_id = {{"meetingId", asked}};
    const Json export_args = {{"meetingId", asked}, {"format", "txt"}};
    if (c.alike) {
      // Every command that acts on one meeting by id gets the same ambiguity refusal, and neither
      // rows nor files change.
      const std::string refused = page_text(PageMessage::Reject, Json(kMeetingIdAmbiguous));
      EXPECT_EQ(page_answer(l, "get_meeting", by_id), refused);
      EXPECT_EQ(page_answer(l, "export_meeting", export_args), refused);
      EXPECT_EQ(page_answer(l, "start_processing", by_id), refused);
      EXPECT_EQ(page_answer(l, "delete_meeting", by_id), refused);
      EXPECT_EQ(rows(), before) << "no row was touched";
      for (const auto& file : {wavs[0], wavs[1], copies[0], copies[1]}) EXPECT_TRUE(fs::exists(file)) << file;
      continue;
    }
    // Here only the first row reads as `asked`, so every command acts on it alone.
    const Meeting shown{asked, 10, wavs[0].string(), 5000, "first talk", {}, "", "en", "ready", ""};
    EXPECT_EQ(page_value(l, "get_meeting", by_id), meeting_to_json(shown));
    EXPECT_EQ(page_value(l, "export_meeting", export_args),
              Json({{"filename", "quenlivar-" + asked + ".txt"}, {"text", export_text(shown, "txt")}}));
    EXPECT_EQ(page_value(l, "start_processing", by_id), meeting_to_json(shown)) << "nothing to do for it";
    EXPECT_EQ(page_value(l, "delete_meeting", by_id), nullptr);
    EXPECT_EQ(rows(), std::vector<std::string>{before[1]}) << "only its own row went";
    EXPECT_FALSE(fs::exists(wavs[0]));
    EXPECT_FALSE(fs::exists(copies[0]));
    EXPECT_TRUE(fs::exists(wavs[1]));
    EXPECT_TRUE(fs::exists(copies[1]));
  }
}

// A deletion that cannot remove one of the meeting's files has deleted the meeting all the same:
// the page is answered null (a rejection would keep the meeting on its pages), the meeting is gone
// from the listing, and the log names the file and why.
TEST(MeetingAnswers, AFileThatCannotBeRemovedLeavesTheMeetingDeletedAndIsLogged) {
  LibraryFolder l;
  const fs::path recordings = recordings_dir(l.dir.path());
  fs::create_directories(recordings);
  fs::create_directories(transcripts_dir(l.dir.path()));
  test::write_file(recordings / "2024-05-01-101010.wav", "RIFF");
  auto m = l.state->library.insert((recordings / "2024-05-01-101010.wav").string(), 1000, "auto");
  ASSERT_TRUE(m);
  // canonical makes the path match the one the log names, character for character.
  const fs::path copy = fs::canonical(transcripts_dir(l.dir.path())) / (m->id + ".md");
  test::write_file(copy, "# Meeting");
  // Makes the copy unremovable while in scope; made() is false where this machine cannot do that.
  test::Unchangeable stuck(copy);
  ASSERT_TRUE(stuck.made()) << "needs the immutable flag (as root) or a read-only folder";

  // The deletion still answers null, the listing is empty and the recording is gone; only the
  // stuck copy remains.
  EXPECT_EQ(page_value(l, "delete_meeting", {{"meetingId", m->id}}), nullptr);
  EXPECT_EQ(page_value(l, "list_meetings", Json::object()), Json::array());
  EXPECT_FALSE(fs::exists(recordings / "2024-05-01-101010.wav"));
  // The log line names the meeting, the file and the reason given by Unchangeable.
  EXPECT_NE(test::read_file(l.dir / "logs" / "quenlivar.log")
                .find("Deleted meeting " + m->id + ". Couldn't remove the transcript copy " + copy.string() + ": " +
                      stuck.reason() + ". Quenlivar tries again at its next start.\n"),
            std::string::npos);
}

TEST(MeetingAnswers, ErrorsAreTheTreeRoads) {
  LibraryFolder l;
  l.stored("budget", {});
  // Dropping the error column makes every read of the table fail, so both roads must fail with the
  // same text for every query.
  l.exec("ALTER TABLE meetings DROP COLUMN error");
  for (const auto& query : kQueries) {
    auto by_tree = listing_by_tree(l, query);
    auto by_text = l.state->library.list_json(query);
    ASSERT_FALSE(by_tree);
    ASSERT_FALSE(by_text);
    EXPECT_EQ(by_text.error(), by_tree.error());
  }
  // After mark_broken, list_json and get_meeting both give the lock message.
  l.state->library.mark_broken();
  EXPECT_EQ(l.state->library.list_json(std::nullopt).error(), "Library lock failed.");
  EXPECT_EQ(page_answer(l, "get_meeting", {{"meetingId", "x"}}), page_text(PageMessage::Reject, Json("Library lock failed.")));
}

}  // namespace
}  // namespace qv
