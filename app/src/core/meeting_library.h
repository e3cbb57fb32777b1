#pragma once
// The meeting library: its one connection under its lock, and every step on its meetings. Each
// step takes the lock itself and lets go before it answers; a broken lock answers "Library lock
// failed." and touches nothing.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/guarded.h"
#include "common/json_text.h"
#include "core/meetings.h"
#include "core/sqlite_handle.h"

namespace qv {

class Library {
 public:
  explicit Library(Db db) : db_(std::move(db)) {}

  // The errors are MeetingRows' texts.
  std::expected<Meeting, std::string> read(const std::string& id);
  std::expected<JsonText, std::string> read_json(const std::string& id);
  std::expected<void, std::string> write_status(const std::string& id, const std::string& status,
                                                const std::string& error = "");
  // The status written and the row read back under one hold.
  std::expected<Meeting, std::string> set_status(const std::string& id, const std::string& status,
                                                 const std::string& error = "");
  std::expected<void, std::string> store_text(const std::string& id, const std::string& transcript,
                                              const std::vector<Segment>& segments, const std::string& summary_md,
                                              const std::string& status);
  std::expected<void, std::string> set_language(const std::string& id, const std::string& language);
  std::expected<std::vector<Meeting>, std::string> list(const std::optional<std::string>& query);
  std::expected<JsonText, std::string> list_json(const std::optional<std::string>& query);
  std::expected<std::vector<std::string>, std::string> wav_paths();
  std::expected<std::optional<Meeting>, std::string> naming(const std::string& file_name,
                                                            const std::optional<std::string>& other_than = {});

  // Creates the row of a new recording (status "recorded", in `language`) and answers the record
  // as built. It was created now, or at `created_ms` when that is known (a recording found at
  // start-up).
  std::expected<Meeting, std::string> insert(const std::string& wav_path, uint64_t duration_ms,
                                             const std::string& language,
                                             std::optional<int64_t> created_ms = std::nullopt);
  // Deletes the row and answers the meeting it held; its files are the caller's.
  std::expected<Meeting, std::string> remove(const std::string& id);

  // Several steps under one hold, where no other writer may come between them (read a row, then
  // mark it). `steps` takes MeetingRows& and answers a std::expected<T, std::string>.
  template <class Steps>
  std::invoke_result_t<Steps, MeetingRows&> in_one_hold(Steps&& steps) {
    auto held = db_.lock();
    if (held.broken()) return std::unexpected(std::string(kLibraryLockFailed));
    MeetingRows rows(held->get());
    return steps(rows);
  }

  // True the first time in this run that meeting `id` is found to keep no transcript copy (its id
  // is no file name): the log says so once per meeting, not at every write or deletion.
  bool first_without_copy(const std::string& id);

  // For tests that damage or inspect the database on purpose, and for the seeding tool: the raw
  // connection, under the lock until the answer goes.
  Guarded<Db>::Lock connection_for_tests() { return db_.lock(); }
  // For tests: the lock as a holder that crashed leaves it.
  void mark_broken() { db_.mark_broken(); }

 private:
  Guarded<Db> db_;
  std::mutex without_copy_lock_;  // a leaf: nothing is taken under it
  std::set<std::string> without_copy_;
};

}  // namespace qv
