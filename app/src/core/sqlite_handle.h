/*
 * Deleters that let unique_ptr close a SQLite connection with sqlite3_close_v2 and finalize a
 * statement when its owning pointer goes.
 */
#pragma once
#include <sqlite3.h>

#include <memory>

namespace qv {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// The meeting library's one connection.
using Db = std::unique_ptr<sqlite3, SqliteCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

}  // namespace qv
