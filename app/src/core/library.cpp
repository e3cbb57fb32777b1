#include "core/library.h"

namespace qv {
namespace {

constexpr const char* kSchemaBatch =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS meetings ("
    "id TEXT PRIMARY KEY,"
    "created_ms INTEGER NOT NULL,"
    "wav_path TEXT NOT NULL,"
    "duration_ms INTEGER NOT NULL,"
    "transcript TEXT NOT NULL DEFAULT '',"
    "segments_json TEXT NOT NULL DEFAULT '[]',"
    "summary_md TEXT NOT NULL DEFAULT '',"
    "language TEXT NOT NULL DEFAULT 'en',"
    "status TEXT NOT NULL,"
    "error TEXT NOT NULL DEFAULT ''"
    ");";

constexpr const char* kFullTextBatch =
    "CREATE VIRTUAL TABLE IF NOT EXISTS meetings_fts USING fts5("
    "transcript, summary_md, content='meetings', content_rowid='rowid'"
    ");"
    "CREATE TRIGGER IF NOT EXISTS meetings_ai AFTER INSERT ON meetings BEGIN "
    "INSERT INTO meetings_fts(rowid, transcript, summary_md) "
    "VALUES (new.rowid, new.transcript, new.summary_md);"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS meetings_ad AFTER DELETE ON meetings BEGIN "
    "INSERT INTO meetings_fts(meetings_fts, rowid, transcript, summary_md) "
    "VALUES ('delete', old.rowid, old.transcript, old.summary_md);"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS meetings_au AFTER UPDATE ON meetings BEGIN "
    "INSERT INTO meetings_fts(meetings_fts, rowid, transcript, summary_md) "
    "VALUES ('delete', old.rowid, old.transcript, old.summary_md);"
    "INSERT INTO meetings_fts(rowid, transcript, summary_md) "
    "VALUES (new.rowid, new.transcript, new.summary_md);"
    "END;";

// Whether the query's first row exists; a failing query counts as "no".
bool has_row(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
  Statement stmt(raw);
  return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

}  // namespace

std::expected<Db, std::string> open_library(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / "meetings.db").string();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // SQLite hands out a handle even when opening fails; it must still be closed.
  Db db(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected("Couldn't open the meeting library: " + text);
  }
  sqlite3_busy_timeout(db.get(), 5000);

  if (sqlite3_exec(db.get(), kSchemaBatch, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = sqlite3_errmsg(db.get());
    return std::unexpected("Couldn't prepare the meeting library: " + text);
  }

  // An external-content index created over rows that already exist knows none of them, and the
  // triggers' 'delete' of such a row corrupts it ("database disk image is malformed"). So an index
  // that is new here is built from the rows once.
  const bool index_existed = has_row(db.get(), "SELECT 1 FROM sqlite_master WHERE name = 'meetings_fts'");
  if (sqlite3_exec(db.get(), kFullTextBatch, nullptr, nullptr, nullptr) == SQLITE_OK && !index_existed &&
      has_row(db.get(), "SELECT 1 FROM meetings LIMIT 1")) {
    sqlite3_exec(db.get(), "INSERT INTO meetings_fts(meetings_fts) VALUES ('rebuild');", nullptr, nullptr, nullptr);
  }
  return db;
}

}  // namespace qv
