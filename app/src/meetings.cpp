/*
 * Stores meetings in a SQLite table and turns rows into Meeting values and JSON for the page.
 * Reads go through prepare, bind_text and meeting_from_row, which checks the storage class of all
 * ten columns and the UTF-8 of every text column before it accepts a row. Writes use run_update
 * with text parameters bound without copying, so the strings must live until the step ends.
 * insert_meeting, list_meetings and delete_meeting take state.library's lock themselves;
 * delete_meeting releases it before it removes files. Files are removed only when they resolve
 * inside the data folder.
 */
#include "meetings.h"

#include <cstdio>
#include <system_error>

#include "common/local_time.h"
#include "common/text.h"
#include "common/uuid.h"
#include "settings.h"

namespace qv {
namespace {

// The ten columns, in the order meeting_from_row reads them; the trailing space lets each query
// append its FROM clause.
constexpr const char* kColumns =
    "SELECT id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, status, error ";

const std::string kSelectOne = std::string(kColumns) + "FROM meetings WHERE id = ?1";
const std::string kSelectAll = std::string(kColumns) + "FROM meetings ORDER BY created_ms DESC";
// Each column is qualified with m. so that it comes from meetings rather than from the joined
// full-text table, whose rows are matched by rowid.
const std::string kSelectMatch =
    "SELECT m.id, m.created_ms, m.wav_path, m.duration_ms, m.transcript, m.segments_json, m.summary_md, "
    "m.language, m.status, m.error "
    "FROM meetings m JOIN meetings_fts f ON m.rowid = f.rowid "
    "WHERE meetings_fts MATCH ?1 "
    "ORDER BY m.created_ms DESC";
// The fallback search when the MATCH query fails; ?1 is bound once and used for both columns.
const std::string kSelectLike = std::string(kColumns) +
                                "FROM meetings "
                                "WHERE transcript LIKE ?1 OR summary_md LIKE ?1 "
                                "ORDER BY created_ms DESC";

// Hands the prepared handle to Statement; on failure it answers the database's current error text.
std::expected<Statement, std::string> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  return Statement(raw);
}

// The strings outlive every step of the statement they are bound to.
bool bind_text(sqlite3_stmt* s, int index, const std::string& value) {
  // SQLITE_STATIC tells SQLite not to copy the bytes; std::string::data() is never null, so an
  // empty string binds as empty text, not as NULL.
  return sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) == SQLITE_OK;
}

// Runs an update statement with text parameters; the error is the database's text.
std::expected<void, std::string> run_update(sqlite3* db, const char* sql, const std::vector<const std::string*>& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Parameters bind as ?1, ?2 and so on, in vector order. Only SQLITE_DONE counts as success, so a
  // statement that yields a row is reported as an error.
  for (size_t i = 0; i < params.size(); ++i)
    if (!bind_text(stmt->get(), static_cast<int>(i + 1), *params[i])) return std::unexpected(std::string(sqlite3_errmsg(db)));
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return {};
}

// Names the storage classes for error texts; any other code, SQLITE_NULL included, reads as Null.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Example: a NULL in column 4 gives "Invalid column type Null at index: 4, name: transcript".
std::string type_error(sqlite3_stmt* s, int col) {
  return std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(s, col)) +
         " at index: " + std::to_string(col) + ", name: " + sqlite3_column_name(s, col);
}

// Accepts only a TEXT cell, with no conversion from NULL or numbers. The length comes from
// sqlite3_column_bytes, so embedded NULs are kept, and a null pointer becomes an empty string.
std::expected<std::string, std::string> text_column(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT) return std::unexpected(type_error(s, col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  std::string value(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
  // Rejecting the row here keeps meeting_to_json from failing later on its bytes.
  if (!is_valid_utf8(value))
    return std::unexpected("Conversion error from type Text at index: " + std::to_string(col) +
                           ", name: " + sqlite3_column_name(s, col) + ", invalid UTF-8");
  return value;
}

// Accepts only INTEGER; a REAL such as 5.0 is refused, not truncated.
std::expected<int64_t, std::string> integer_column(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return std::unexpected(type_error(s, col));
  return static_cast<int64_t>(sqlite3_column_int64(s, col));
}

// Maps one row of the ten columns, in table order; the first column that fails names the error.
std::expected<Meeting, std::string> meeting_from_row(sqlite3_stmt* s) {
  Meeting m;
  std::string segments_json;
  // nullptr marks the two integer columns, created_ms at index 1 and duration_ms at index 3. The
  // array's order must match kColumns.
  std::string* texts[] = {&m.id, nullptr, &m.wav_path, nullptr, &m.transcript, &segments_json,
                          &m.summary_md, &m.language, &m.status, &m.error};
  for (int col = 0; col < 10; ++col) {
    if (texts[col]) {
      auto v = text_column(s, col);
      if (!v) return std::unexpected(v.error());
      *texts[col] = std::move(*v);
    } else {
      auto v = integer_column(s, col);
      if (!v) return std::unexpected(v.error());
      if (col == 1) m.created_ms = *v;
      else m.duration_ms = static_cast<uint64_t>(*v);  // the stored 64 bits, taken as unsigned
    }
  }
  // Malformed segments JSON does not reject the row: segments_from_text answers an empty list.
  m.segments = segments_from_text(segments_json);
  return m;
}

// Accepts a JSON integer of zero or more, whether it was parsed as signed or unsigned. Values such
// as -1, 1.5 or "3" give nothing.
std::optional<uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Builds the page's JSON without checking UTF-8; meeting_to_json adds that check.
Json meeting_json_unchecked(const Meeting& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["createdMs"] = m.created_ms;
  j["wavPath"] = m.wav_path;
  j["durationMs"] = m.duration_ms;
  j["transcript"] = m.transcript;
  j["segments"] = segments_to_json(m.segments);
  j["summaryMd"] = m.summary_md;
  j["language"] = m.language;
  j["status"] = m.status;
  j["error"] = m.error;
  return j;
}

// True only when file lies strictly below dir, compared component by component. Example: with dir
// /a/b, /a/b/c gives true; /a/b itself gives false because f reaches its end; /a/bc differs at b
// against bc.
bool inside(const std::filesystem::path& dir, const std::filesystem::path& file) {
  auto d = dir.begin(), f = file.begin();
  for (; d != dir.end(); ++d, ++f) {
    if (f == file.end() || *d != *f) return false;
  }
  return f != file.end();
}

}  // namespace

// Keys are camelCase for the page; speaker is always present, even when empty.
Json segment_to_json(const Segment& s) {
  Json j = Json::object();
  j["startMs"] = s.start_ms;
  j["endMs"] = s.end_ms;
  j["text"] = s.text;
  j["speaker"] = s.speaker;
  return j;
}

Json segments_to_json(const std::vector<Segment>& segments) {
  Json a = Json::array();
  for (const auto& s : segments) a.push_back(segment_to_json(s));
  return a;
}

Json meeting_to_json(const Meeting& m) {
  Json j = meeting_json_unchecked(m);
  // Every text the JSON carries is checked, down to each segment's text and speaker.
  bool valid = is_valid_utf8(m.id) && is_valid_utf8(m.wav_path) && is_valid_utf8(m.transcript) &&
               is_valid_utf8(m.summary_md) && is_valid_utf8(m.language) && is_valid_utf8(m.status) &&
               is_valid_utf8(m.error);
  for (const auto& s : m.segments) valid = valid && is_valid_utf8(s.text) && is_valid_utf8(s.speaker);
  // Writing the text would fail; fail here the same way, with nlohmann's own error.
  if (!valid) (void)j.dump(-1, ' ', false, Json::error_handler_t::strict);
  return j;
}

// Parses all or nothing. An element that is not an object, lacks startMs, endMs or a string text,
// has a time that is negative or not an integer, or has a speaker that is not a string empties the
// whole list. A missing speaker becomes empty.
std::vector<Segment> segments_from_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Segment> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_object()) return {};
    auto start = item.find("startMs"), end = item.find("endMs"), txt = item.find("text"),
         speaker = item.find("speaker");
    if (start == item.end() || end == item.end() || txt == item.end() || !txt->is_string()) return {};
    auto s = non_negative_integer(*start), e = non_negative_integer(*end);
    if (!s || !e) return {};
    Segment seg{*s, *e, txt->get<std::string>(), ""};
    if (speaker != item.end()) {
      if (!speaker->is_string()) return {};
      seg.speaker = speaker->get<std::string>();
    }
    out.push_back(std::move(seg));
  }
  return out;
}

// Binds params as text, in order, then maps each row. A row that fails to map is reported on
// stderr and skipped. A step error ends the listing but keeps the rows already read. Only a
// failure to prepare or bind makes the call itself fail.
std::expected<std::vector<Meeting>, std::string> meetings_from_rows(sqlite3* db, const char* sql,
                                                                    const std::vector<std::string>& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (size_t i = 0; i < params.size(); ++i)
    if (!bind_text(stmt->get(), static_cast<int>(i + 1), params[i])) return std::unexpected(std::string(sqlite3_errmsg(db)));
  std::vector<Meeting> out;
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::fprintf(stderr, "Skipping a meeting the library couldn't read: %s\n", sqlite3_errmsg(db));
      break;
    }
    auto m = meeting_from_row(stmt->get());
    if (!m) {
      std::fprintf(stderr, "Skipping a meeting the library couldn't read: %s\n", m.error().c_str());
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

// An id with no row answers kMeetingGone; only the first row is mapped.
std::expected<Meeting, std::string> get_meeting_row(sqlite3* db, const std::string& id) {
  auto stmt = prepare(db, kSelectOne);
  if (!stmt) return std::unexpected(stmt.error());
  if (!bind_text(stmt->get(), 1, id)) return std::unexpected(std::string(sqlite3_errmsg(db)));
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::unexpected(kMeetingGone);
  if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return meeting_from_row(stmt->get());
}

// The parameters follow the ?n numbers: status, error, id. An id that matches no row still
// succeeds, since an UPDATE touching nothing ends with SQLITE_DONE.
std::expected<void, std::string> set_meeting_status(sqlite3* db, const std::string& id, const std::string& status,
                                                    const std::string& error) {
  auto r = run_update(db, "UPDATE meetings SET status = ?1, error = ?2 WHERE id = ?3", {&status, &error, &id});
  if (!r) return std::unexpected("Couldn't update the meeting: " + r.error());
  return {};
}

std::expected<void, std::string> store_meeting_text(sqlite3* db, const std::string& id, const std::string& transcript,
                                                    const std::vector<Segment>& segments,
                                                    const std::string& summary_md, const std::string& status) {
  // A text that is not valid UTF-8 (a model cutting a character in half) would make the row
  // unreadable and the meeting vanish from the library; such bytes are stored as U+FFFD instead.
  const std::string text = to_valid_utf8(transcript);
  const std::string notes = to_valid_utf8(summary_md);
  const std::string segments_json = dump_json(segments_to_json(segments));
  // Storing text always clears any earlier error message.
  const std::string no_error;
  auto r = run_update(db,
                      "UPDATE meetings SET transcript = ?1, segments_json = ?2, summary_md = ?3, status = ?4, "
                      "error = ?5 WHERE id = ?6",
                      {&text, &segments_json, &notes, &status, &no_error, &id});
  if (!r) return std::unexpected("Couldn't update the meeting: " + r.error());
  return {};
}

std::expected<void, std::string> set_meeting_language(sqlite3* db, const std::string& id,
                                                      const std::string& language) {
  auto r = run_update(db, "UPDATE meetings SET language = ?1 WHERE id = ?2", {&language, &id});
  if (!r) return std::unexpected("Couldn't update the meeting language: " + r.error());
  return {};
}

// The new row has an empty transcript, summary and error, "[]" for its segments and status
// "recorded". Its language comes from settings read before the lock is taken.
std::expected<Meeting, std::string> insert_meeting(AppState& state, const std::string& wav_path,
                                                   uint64_t duration_ms) {
  const Settings settings = load_settings(state.data_dir);
  Meeting m;
  m.id = uuid_v4();
  m.created_ms = now_ms();
  m.wav_path = wav_path;
  m.duration_ms = duration_ms;
  m.language = settings.transcript_language;
  m.status = "recorded";

  auto lib = state.library.lock();
  if (lib.broken()) return std::unexpected(kLibraryLockFailed);
  sqlite3* db = lib->get();
  // Reads the error text right after the failing call, while lib still holds the lock.
  auto fail = [&] { return std::unexpected("Couldn't save the meeting: " + std::string(sqlite3_errmsg(db))); };
  auto stmt = prepare(db,
                      "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, "
                      "summary_md, language, status, error) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!stmt) return std::unexpected("Couldn't save the meeting: " + stmt.error());
  const std::string no_segments = "[]";
  sqlite3_stmt* s = stmt->get();
  // The && chain stops binding at the first failure. duration_ms is stored as its 64 bits read as
  // signed, and meeting_from_row casts them back, so values above INT64_MAX survive the round
  // trip.
  bool bound = bind_text(s, 1, m.id) && sqlite3_bind_int64(s, 2, m.created_ms) == SQLITE_OK &&
               bind_text(s, 3, m.wav_path) &&
               sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(m.duration_ms)) == SQLITE_OK &&
               bind_text(s, 5, m.transcript) && bind_text(s, 6, no_segments) && bind_text(s, 7, m.summary_md) &&
               bind_text(s, 8, m.language) && bind_text(s, 9, m.status) && bind_text(s, 10, m.error);
  if (!bound || sqlite3_step(s) != SQLITE_DONE) return fail();
  return m;
}

// Turns each whitespace-separated word into a quoted FTS phrase and drops quotes inside it, so
// words like OR or NEAR match as plain words. Example: budget "Q3" OR gives "budget" "Q3" "OR";
// adjacent phrases must all match.
std::string fts_expression(std::string_view trimmed_query) {
  std::string expr;
  for (std::string_view piece : split_ws(trimmed_query)) {
    if (!expr.empty()) expr += ' ';
    expr += '"';
    for (char c : piece)
      if (c != '"') expr += c;
    expr += '"';
  }
  return expr;
}

std::expected<std::vector<Meeting>, std::string> list_meetings(AppState& state,
                                                               const std::optional<std::string>& query) {
  auto lib = state.library.lock();
  if (lib.broken()) return std::unexpected(kLibraryLockFailed);
  sqlite3* db = lib->get();
  // A missing or blank query lists every meeting, newest first.
  const std::string trimmed(trim_ws(query.value_or("")));
  if (trimmed.empty()) return meetings_from_rows(db, kSelectAll.c_str(), {});
  // Falls back only when the MATCH query itself cannot be prepared or bound, for instance when the
  // meetings_fts table is missing.
  auto found = meetings_from_rows(db, kSelectMatch.c_str(), {fts_expression(trimmed)});
  if (found) return found;
  // No usable full-text index: a plain substring match; a typed % or _ stays a wildcard.
  return meetings_from_rows(db, kSelectLike.c_str(), {"%" + trimmed + "%"});
}

// The row is read and deleted under the lock. The files are removed after the lock is released,
// and a failure to remove them is not reported.
std::expected<void, std::string> delete_meeting(AppState& state, const std::string& id) {
  Meeting m;
  {
    auto lib = state.library.lock();
    if (lib.broken()) return std::unexpected(kLibraryLockFailed);
    sqlite3* db = lib->get();
    auto row = get_meeting_row(db, id);
    if (!row) return std::unexpected(row.error());
    m = std::move(*row);
    auto r = run_update(db, "DELETE FROM meetings WHERE id = ?1", {&m.id});
    if (!r) return std::unexpected("Couldn't delete the meeting: " + r.error());
  }
  // The stored wav_path is removed only if it resolves inside the data folder.
  remove_inside_data_dir(state.data_dir, m.wav_path);
  // Named from the stored id, never from the caller's text.
  remove_inside_data_dir(state.data_dir, state.data_dir / "transcripts" / (m.id + ".md"));
  return {};
}

// Both paths go through canonical, so symlinks and .. are resolved before the check. A path that
// does not exist or cannot be resolved is left alone, as is a directory. Every failure is silent.
void remove_inside_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& file) {
  std::error_code ec;
  const auto dir = std::filesystem::canonical(data_dir, ec);
  if (ec) return;
  const auto target = std::filesystem::canonical(file, ec);
  if (ec) return;
  // Component by component: a sibling "com.quenlivar.app2" must not count as inside.
  if (!inside(dir, target)) return;
  if (std::filesystem::is_directory(target, ec)) return;
  std::filesystem::remove(target, ec);
}

// A null handle sends nothing; anything emit throws is swallowed.
void emit_meeting_updated(const AppHandle& app, const Meeting& meeting) {
  if (!app) return;
  try {
    app->emit("meeting-updated", meeting_json_unchecked(meeting));
  } catch (...) {
    // The page learns of the change at its next listing.
  }
}

}  // namespace qv
