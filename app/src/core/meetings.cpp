#include "core/meetings.h"

#include <cstdio>
#include <functional>

#include "common/text.h"
#include "core/meeting_json.h"

namespace qv {
namespace {

constexpr const char* kColumns =
    "SELECT id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, status, error ";

const std::string kUpdateFailed = "Couldn't update the meeting: ";
const std::string kLanguageUpdateFailed = "Couldn't update the meeting language: ";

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

// Runs a query that selects the row ids of meetings and hands each of those rows (the ten
// columns) to `row`, in that order. A row it cannot read is skipped with a line on stderr. Fails
// only when preparing or binding the query fails.
std::expected<void, std::string> visit_rows(sqlite3* db, const char* sql, const std::vector<std::string>& params,
                                            const std::function<std::expected<void, std::string>(sqlite3_stmt*)>& row) {
  // The row read first: a library whose table lacks one of the ten columns fails the query as a
  // whole (and so takes the search fallback), rather than answering an empty list.
  auto read = prepare(db, kSelectByRowid);
  if (!read) return std::unexpected(read.error());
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

  sqlite3_stmt* s = read->get();
  for (sqlite3_int64 rowid : rowids) {
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, rowid);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) continue;  // gone meanwhile (another process)
    if (rc != SQLITE_ROW) {
      skip(sqlite3_errmsg(db));
      break;
    }
    if (auto done = row(s); !done) skip(done.error());
  }
  return {};
}

// Maps one row of the ten columns, in table order; the first column that fails names the error.
std::expected<Meeting, std::string> meeting_at(sqlite3_stmt* s) {
  auto row = read_meeting_row(s);
  if (!row) return std::unexpected(row.error());
  return meeting_from_row(*row);
}

// The stored id of the one meeting the page calls `id`, or `id` itself when no row has it (a read
// then answers kMeetingGone, an update changes nothing). An id stored with bytes that are not UTF-8
// (an older writer, a damaged library) reaches the page with U+FFFD for each odd byte, and the page
// asks by that text. Beside it, a row spelled with a real U+FFFD, or another damaged id, reads the
// same: the page cannot tell them apart, so no step picks one. Errors: kMeetingIdAmbiguous, or
// `db_failure` followed by the database's text when the ids cannot be read.
std::expected<std::string, std::string> stored_id(sqlite3* db, const std::string& id, std::string_view db_failure) {
  // Any other id is its own: no odd byte reads as it, and the primary key keeps stored ids unique.
  if (id.find("\uFFFD") == std::string::npos) return id;
  auto fail = [&](std::string text) { return std::unexpected(std::string(db_failure) + text); };
  auto stmt = prepare(db, "SELECT id FROM meetings");
  if (!stmt) return fail(stmt.error());
  std::optional<std::string> found;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 0)));
    if (bytes != id && (is_valid_utf8(bytes) || to_valid_utf8(bytes) != id)) continue;
    if (found) return std::unexpected(std::string(kMeetingIdAmbiguous));
    found = std::string(bytes);
  }
  // A row not looked at could be a second one.
  if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db));
  return found.value_or(id);
}

// The statement standing on the row whose id is exactly `stored`, or the error that answers for it.
std::expected<Statement, std::string> step_to_stored(sqlite3* db, const std::string& stored) {
  auto stmt = prepare(db, kSelectOne);
  if (!stmt) return std::unexpected(stmt.error());
  if (!bind_text(stmt->get(), 1, stored)) return std::unexpected(std::string(sqlite3_errmsg(db)));
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::unexpected(kMeetingGone);
  if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return stmt;
}

// The meeting whose id is exactly `stored`; the errors of step_to_stored and of the row mapping.
std::expected<Meeting, std::string> meeting_stored_as(sqlite3* db, const std::string& stored) {
  auto stmt = step_to_stored(db, stored);
  if (!stmt) return std::unexpected(stmt.error());
  return meeting_at(stmt->get());
}

// The statement standing on the meeting the page calls `id`, or the error that answers for it.
std::expected<Statement, std::string> step_to_meeting(sqlite3* db, const std::string& id) {
  auto stored = stored_id(db, id, "");
  if (!stored) return std::unexpected(stored.error());
  return step_to_stored(db, *stored);
}

// The listing's rows, newest first: every meeting, or a search of the full-text index that falls
// back to a substring match when the index cannot be used.
std::expected<void, std::string> visit_listing(
    sqlite3* db, const ListingQuery& query,
    const std::function<std::expected<void, std::string>(sqlite3_stmt*)>& row) {
  if (query.trimmed.empty()) return visit_rows(db, kListAll, {}, row);
  auto found = visit_rows(db, kListMatch, {query.expression}, row);
  if (found) return found;
  // No usable full-text index: a plain substring match; a typed % or _ stays a wildcard.
  return visit_rows(db, kListLike, {"%" + query.trimmed + "%"}, row);
}

}  // namespace

std::expected<Meeting, std::string> MeetingRows::read(const std::string& id) {
  auto stmt = step_to_meeting(db_, id);
  if (!stmt) return std::unexpected(stmt.error());
  return meeting_at(stmt->get());
}

std::expected<JsonText, std::string> MeetingRows::read_json(const std::string& id) {
  auto stmt = step_to_meeting(db_, id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = read_meeting_row(stmt->get());
  if (!row) return std::unexpected(row.error());
  JsonText out;
  write_meeting_json(out, *row);
  return out;
}

std::expected<void, std::string> MeetingRows::write_status(const std::string& id, const std::string& status,
                                                           const std::string& error) {
  // A failure text may name a file whose folder is not named in UTF-8; its odd bytes are stored as
  // the U+FFFD they would be read as anyway, so the row holds text the index and the page can use.
  const std::string text = to_valid_utf8(error);
  auto stored = stored_id(db_, id, kUpdateFailed);
  if (!stored) return std::unexpected(stored.error());
  auto r = run_update(db_, "UPDATE meetings SET status = ?1, error = ?2 WHERE id = ?3", {&status, &text, &*stored});
  if (!r) return std::unexpected(kUpdateFailed + r.error());
  return {};
}

std::expected<Meeting, std::string> MeetingRows::set_status(const std::string& id, const std::string& status,
                                                            const std::string& error) {
  if (auto written = write_status(id, status, error); !written) return std::unexpected(written.error());
  return read(id);
}

std::expected<void, std::string> MeetingRows::store_text(const std::string& id, const std::string& transcript,
                                                         const std::vector<Segment>& segments,
                                                         const std::string& summary_md, const std::string& status) {
  // A text that is not valid UTF-8 (a model cutting a character in half) is stored with U+FFFD for
  // each odd byte, as it would be read anyway: the row holds text the index and the page can use.
  const std::string text = to_valid_utf8(transcript);
  const std::string notes = to_valid_utf8(summary_md);
  const std::string segments_json = dump_json(segments_to_json(segments));
  const std::string no_error;
  auto stored = stored_id(db_, id, kUpdateFailed);
  if (!stored) return std::unexpected(stored.error());
  auto r = run_update(db_,
                      "UPDATE meetings SET transcript = ?1, segments_json = ?2, summary_md = ?3, status = ?4, "
                      "error = ?5 WHERE id = ?6",
                      {&text, &segments_json, &notes, &status, &no_error, &*stored});
  if (!r) return std::unexpected(kUpdateFailed + r.error());
  return {};
}

std::expected<void, std::string> MeetingRows::set_language(const std::string& id, const std::string& language) {
  auto stored = stored_id(db_, id, kLanguageUpdateFailed);
  if (!stored) return std::unexpected(stored.error());
  auto r = run_update(db_, "UPDATE meetings SET language = ?1 WHERE id = ?2", {&language, &*stored});
  if (!r) return std::unexpected(kLanguageUpdateFailed + r.error());
  return {};
}

std::expected<void, std::string> MeetingRows::insert(const Meeting& m) {
  auto fail = [&] { return std::unexpected("Couldn't save the meeting: " + std::string(sqlite3_errmsg(db_))); };
  auto stmt = prepare(db_,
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
  return {};
}

std::expected<Meeting, std::string> MeetingRows::remove(const std::string& id) {
  auto stored = stored_id(db_, id, "");
  if (!stored) return std::unexpected(stored.error());
  auto m = meeting_stored_as(db_, *stored);
  if (!m) return m;
  auto r = run_update(db_, "DELETE FROM meetings WHERE id = ?1", {&*stored});
  if (!r) return std::unexpected("Couldn't delete the meeting: " + r.error());
  return m;
}

std::expected<std::vector<std::string>, std::string> MeetingRows::wav_paths() {
  auto stmt = prepare(db_, "SELECT wav_path FROM meetings");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> paths;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    if (text) paths.emplace_back(text, static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 0)));
  }
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db_)));
  return paths;
}

std::expected<std::optional<Meeting>, std::string> MeetingRows::naming(const std::string& file_name,
                                                                      const std::optional<std::string>& other_than) {
  auto stmt = prepare(db_, "SELECT rowid, wav_path FROM meetings");
  if (!stmt) return std::unexpected(stmt.error());
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1));
    if (!path || std::filesystem::path(path).filename() != file_name) continue;
    // Read by its row, never by its id, which other rows may read as.
    auto row = prepare(db_, kSelectByRowid);
    if (!row) return std::unexpected(row.error());
    sqlite3_bind_int64(row->get(), 1, sqlite3_column_int64(stmt->get(), 0));
    if (int found = sqlite3_step(row->get()); found != SQLITE_ROW)
      return std::unexpected(found == SQLITE_DONE ? std::string(kMeetingGone) : std::string(sqlite3_errmsg(db_)));
    auto m = meeting_at(row->get());
    if (!m) return std::unexpected(m.error());
    if (m->id == other_than) continue;
    return std::optional(std::move(*m));
  }
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db_)));
  return std::nullopt;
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

std::string_view bounded_query(std::string_view trimmed) {
  std::string_view q = trimmed.substr(0, kQueryBytes);
  // Never a character cut in half.
  size_t n = q.size();
  if (n < trimmed.size())
    while (n > 0 && (static_cast<unsigned char>(trimmed[n]) & 0xC0) == 0x80) --n;
  q = q.substr(0, n);
  auto words = split_ws(q);
  if (words.size() > kQueryWords) {
    std::string_view last = words[kQueryWords - 1];
    q = q.substr(0, static_cast<size_t>(last.data() + last.size() - q.data()));
  }
  return trim_ws(q);
}

ListingQuery listing_query(const std::optional<std::string>& query) {
  ListingQuery q;
  q.trimmed = std::string(bounded_query(trim_ws(query.value_or(""))));
  if (!q.trimmed.empty()) q.expression = fts_expression(q.trimmed);
  return q;
}

std::expected<std::vector<Meeting>, std::string> MeetingRows::list(const ListingQuery& query) {
  std::vector<Meeting> out;
  auto listed = visit_listing(db_, query, [&](sqlite3_stmt* s) -> std::expected<void, std::string> {
    auto m = meeting_at(s);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return out;
}

std::expected<JsonText, std::string> MeetingRows::list_json(const ListingQuery& query) {
  JsonText out;
  out.raw('[');
  const char* separator = "";
  auto listed = visit_listing(db_, query, [&](sqlite3_stmt* s) -> std::expected<void, std::string> {
    auto row = read_meeting_row(s);
    if (!row) return std::unexpected(row.error());
    out.raw(separator);
    separator = ",";
    write_meeting_json(out, *row);
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  out.raw(']');
  return out;
}

}  // namespace qv
