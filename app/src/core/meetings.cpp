#include "core/meetings.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/local_time.h"
#include "common/text.h"
#include "common/uuid.h"
#include "core/segments_reader.h"
#include "core/settings.h"

namespace qv {
namespace {

constexpr const char* kColumns =
    "SELECT id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, status, error ";

const std::string kSelectOne = std::string(kColumns) + "FROM meetings WHERE id = ?1";
// The listings sort only row ids and times, then read each row by its id: sorting the whole rows
// (an hour of speech is some 150 KB of row) made SQLite copy the library through temporary files.
const char* kListAll = "SELECT rowid FROM meetings ORDER BY created_ms DESC";
const char* kListMatch =
    "SELECT m.rowid "
    "FROM meetings m JOIN meetings_fts f ON m.rowid = f.rowid "
    "WHERE meetings_fts MATCH ?1 "
    "ORDER BY m.created_ms DESC";
const char* kListLike =
    "SELECT rowid "
    "FROM meetings "
    "WHERE transcript LIKE ?1 OR summary_md LIKE ?1 "
    "ORDER BY created_ms DESC";
const std::string kSelectByRowid = std::string(kColumns) + "FROM meetings WHERE rowid = ?1";

std::expected<Statement, std::string> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  return Statement(raw);
}

// The strings outlive every step of the statement they are bound to.
bool bind_text(sqlite3_stmt* s, int index, const std::string& value) {
  return sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) == SQLITE_OK;
}

// Runs an update statement with text parameters; the error is the database's text.
std::expected<void, std::string> run_update(sqlite3* db, const char* sql, const std::vector<const std::string*>& params) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (size_t i = 0; i < params.size(); ++i)
    if (!bind_text(stmt->get(), static_cast<int>(i + 1), *params[i])) return std::unexpected(std::string(sqlite3_errmsg(db)));
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return {};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string type_error(sqlite3_stmt* s, int col) {
  return std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(s, col)) +
         " at index: " + std::to_string(col) + ", name: " + sqlite3_column_name(s, col);
}

// Transcripts are mostly ASCII: skip it eight bytes at a time, then check the rest in full.
bool valid_utf8_text(std::string_view v) {
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, v.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  return is_valid_utf8(v.substr(i));
}

// The column's bytes, valid only until the statement moves on.
std::expected<std::string_view, std::string> text_view(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT) return std::unexpected(type_error(s, col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  std::string_view value(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
  if (!valid_utf8_text(value))
    return std::unexpected("Conversion error from type Text at index: " + std::to_string(col) +
                           ", name: " + sqlite3_column_name(s, col) + ", invalid UTF-8");
  return value;
}

std::expected<int64_t, std::string> integer_column(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return std::unexpected(type_error(s, col));
  return static_cast<int64_t>(sqlite3_column_int64(s, col));
}

// Maps one row of the ten columns, in table order; the first column that fails names the error.
std::expected<Meeting, std::string> meeting_from_row(sqlite3_stmt* s) {
  Meeting m;
  std::string* texts[] = {&m.id, nullptr, &m.wav_path, nullptr, &m.transcript, nullptr,
                          &m.summary_md, &m.language, &m.status, &m.error};
  for (int col = 0; col < 10; ++col) {
    if (col == 1 || col == 3) {
      auto v = integer_column(s, col);
      if (!v) return std::unexpected(v.error());
      if (col == 1) m.created_ms = *v;
      else m.duration_ms = static_cast<uint64_t>(*v);  // the stored 64 bits, taken as unsigned
      continue;
    }
    auto v = text_view(s, col);
    if (!v) return std::unexpected(v.error());
    if (col == 5) m.segments = segments_from_utf8_text(*v);  // read in place: it is the largest column
    else texts[col]->assign(*v);
  }
  return m;
}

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

bool inside(const std::filesystem::path& dir, const std::filesystem::path& file) {
  auto d = dir.begin(), f = file.begin();
  for (; d != dir.end(); ++d, ++f) {
    if (f == file.end() || *d != *f) return false;
  }
  return f != file.end();
}

}  // namespace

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
  bool valid = valid_utf8_text(m.id) && valid_utf8_text(m.wav_path) && valid_utf8_text(m.transcript) &&
               valid_utf8_text(m.summary_md) && valid_utf8_text(m.language) && valid_utf8_text(m.status) &&
               valid_utf8_text(m.error);
  for (const auto& s : m.segments) valid = valid && valid_utf8_text(s.text) && valid_utf8_text(s.speaker);
  // Writing the text would fail; fail here the same way, with nlohmann's own error.
  if (!valid) (void)j.dump(-1, ' ', false, Json::error_handler_t::strict);
  return j;
}

std::expected<std::vector<Meeting>, std::string> meetings_from_rows(sqlite3* db, const char* sql,
                                                                    const std::vector<std::string>& params) {
  // The row read first: a library whose table lacks one of the ten columns fails the query as a
  // whole (and so takes the search fallback), rather than answering an empty list.
  auto row = prepare(db, kSelectByRowid);
  if (!row) return std::unexpected(row.error());
  auto order = prepare(db, sql);
  if (!order) return std::unexpected(order.error());
  for (size_t i = 0; i < params.size(); ++i)
    if (!bind_text(order->get(), static_cast<int>(i + 1), params[i]))
      return std::unexpected(std::string(sqlite3_errmsg(db)));
  auto skip = [](const std::string& why) {
    std::fprintf(stderr, "Skipping a meeting the library couldn't read: %s\n", why.c_str());
  };
  std::vector<sqlite3_int64> rowids;
  for (;;) {
    int rc = sqlite3_step(order->get());
    if (rc == SQLITE_ROW) {
      rowids.push_back(sqlite3_column_int64(order->get(), 0));
      continue;
    }
    if (rc != SQLITE_DONE) skip(sqlite3_errmsg(db));
    break;
  }
  order->reset();  // finalized: only the row reads below remain

  std::vector<Meeting> out;
  out.reserve(rowids.size());
  sqlite3_stmt* s = row->get();
  for (sqlite3_int64 rowid : rowids) {
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, rowid);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) continue;  // gone meanwhile (another process)
    if (rc != SQLITE_ROW) {
      skip(sqlite3_errmsg(db));
      break;
    }
    auto m = meeting_from_row(s);
    if (!m) {
      skip(m.error());
      continue;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::expected<Meeting, std::string> get_meeting_row(sqlite3* db, const std::string& id) {
  auto stmt = prepare(db, kSelectOne);
  if (!stmt) return std::unexpected(stmt.error());
  if (!bind_text(stmt->get(), 1, id)) return std::unexpected(std::string(sqlite3_errmsg(db)));
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::unexpected(kMeetingGone);
  if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return meeting_from_row(stmt->get());
}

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

std::expected<Meeting, std::string> insert_meeting(Library& library, const std::filesystem::path& data_dir,
                                                   const std::string& wav_path, uint64_t duration_ms,
                                                   std::optional<int64_t> created_ms) {
  const Settings settings = load_settings(data_dir);
  Meeting m;
  m.id = uuid_v4();
  m.created_ms = created_ms.value_or(now_ms());
  m.wav_path = wav_path;
  m.duration_ms = duration_ms;
  m.language = settings.transcript_language;
  m.status = "recorded";

  auto lib = library.lock();
  if (lib.broken()) return std::unexpected(kLibraryLockFailed);
  sqlite3* db = lib->get();
  auto fail = [&] { return std::unexpected("Couldn't save the meeting: " + std::string(sqlite3_errmsg(db))); };
  auto stmt = prepare(db,
                      "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, "
                      "summary_md, language, status, error) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!stmt) return std::unexpected("Couldn't save the meeting: " + stmt.error());
  const std::string no_segments = "[]";
  sqlite3_stmt* s = stmt->get();
  bool bound = bind_text(s, 1, m.id) && sqlite3_bind_int64(s, 2, m.created_ms) == SQLITE_OK &&
               bind_text(s, 3, m.wav_path) &&
               sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(m.duration_ms)) == SQLITE_OK &&
               bind_text(s, 5, m.transcript) && bind_text(s, 6, no_segments) && bind_text(s, 7, m.summary_md) &&
               bind_text(s, 8, m.language) && bind_text(s, 9, m.status) && bind_text(s, 10, m.error);
  if (!bound || sqlite3_step(s) != SQLITE_DONE) return fail();
  return m;
}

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

std::expected<std::vector<Meeting>, std::string> list_meetings(Library& library,
                                                               const std::optional<std::string>& query) {
  auto lib = library.lock();
  if (lib.broken()) return std::unexpected(kLibraryLockFailed);
  sqlite3* db = lib->get();
  const std::string trimmed(trim_ws(query.value_or("")));
  if (trimmed.empty()) return meetings_from_rows(db, kListAll, {});
  auto found = meetings_from_rows(db, kListMatch, {fts_expression(trimmed)});
  if (found) return found;
  // No usable full-text index: a plain substring match; a typed % or _ stays a wildcard.
  return meetings_from_rows(db, kListLike, {"%" + trimmed + "%"});
}

std::expected<void, std::string> delete_meeting(Library& library, const std::filesystem::path& data_dir,
                                                const std::string& id) {
  Meeting m;
  {
    auto lib = library.lock();
    if (lib.broken()) return std::unexpected(kLibraryLockFailed);
    sqlite3* db = lib->get();
    auto row = get_meeting_row(db, id);
    if (!row) return std::unexpected(row.error());
    m = std::move(*row);
    auto r = run_update(db, "DELETE FROM meetings WHERE id = ?1", {&m.id});
    if (!r) return std::unexpected("Couldn't delete the meeting: " + r.error());
  }
  remove_inside_data_dir(data_dir, m.wav_path);
  // Named from the stored id, never from the caller's text.
  remove_inside_data_dir(data_dir, data_dir / "transcripts" / (m.id + ".md"));
  return {};
}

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

void emit_meeting_updated(const AppHandle& app, const Meeting& meeting) {
  if (!app) return;
  try {
    app->emit("meeting-updated", meeting_json_unchecked(meeting));
  } catch (...) {
    // The page learns of the change at its next listing.
  }
}

std::expected<std::vector<std::string>, std::string> meeting_wav_paths(sqlite3* db) {
  auto stmt = prepare(db, "SELECT wav_path FROM meetings");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> paths;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    if (text) paths.emplace_back(text, static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 0)));
  }
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return paths;
}

}  // namespace qv
