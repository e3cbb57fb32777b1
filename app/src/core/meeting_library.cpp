/*
 * Each public step of Library runs one MeetingRows operation inside in_one_hold, so the database
 * lock is taken and released once per step and no other writer can come between the reads and
 * writes of that operation. Work that needs no database is done before the hold so the lock covers
 * only the SQL: the listing query's preparation, and a new meeting's id and time.
 * first_without_copy stands apart, under its own mutex and set.
 */
#include "core/meeting_library.h"

#include "common/local_time.h"
#include "common/uuid.h"

namespace qv {

std::expected<Meeting, std::string> Library::read(const std::string& id) {
  return in_one_hold([&](MeetingRows& rows) { return rows.read(id); });
}

std::expected<JsonText, std::string> Library::read_json(const std::string& id) {
  return in_one_hold([&](MeetingRows& rows) { return rows.read_json(id); });
}

std::expected<void, std::string> Library::write_status(const std::string& id, const std::string& status,
                                                       const std::string& error) {
  return in_one_hold([&](MeetingRows& rows) { return rows.write_status(id, status, error); });
}

std::expected<Meeting, std::string> Library::set_status(const std::string& id, const std::string& status,
                                                        const std::string& error) {
  // MeetingRows::set_status writes the status and then reads the row back, both inside this single
  // hold, so the answer is the row as just written.
  return in_one_hold([&](MeetingRows& rows) { return rows.set_status(id, status, error); });
}

std::expected<void, std::string> Library::store_text(const std::string& id, const std::string& transcript,
                                                     const std::vector<Segment>& segments,
                                                     const std::string& summary_md, const std::string& status) {
  return in_one_hold([&](MeetingRows& rows) { return rows.store_text(id, transcript, segments, summary_md, status); });
}

std::expected<void, std::string> Library::set_language(const std::string& id, const std::string& language) {
  return in_one_hold([&](MeetingRows& rows) { return rows.set_language(id, language); });
}

std::expected<std::vector<Meeting>, std::string> Library::list(const std::optional<std::string>& query) {
  // The query is trimmed, cut to its byte and word bounds and turned into its full-text expression
  // here, outside the lock.
  const ListingQuery prepared = listing_query(query);
  return in_one_hold([&](MeetingRows& rows) { return rows.list(prepared); });
}

std::expected<JsonText, std::string> Library::list_json(const std::optional<std::string>& query) {
  const ListingQuery prepared = listing_query(query);
  return in_one_hold([&](MeetingRows& rows) { return rows.list_json(prepared); });
}

std::expected<std::vector<std::string>, std::string> Library::wav_paths() {
  return in_one_hold([](MeetingRows& rows) { return rows.wav_paths(); });
}

std::expected<std::optional<Meeting>, std::string> Library::naming(const std::string& file_name,
                                                                  const std::optional<std::string>& other_than) {
  return in_one_hold([&](MeetingRows& rows) { return rows.naming(file_name, other_than); });
}

// The record is built before the lock; the answer is this built record, not a row read back, so it
// carries only the fields set here.
std::expected<Meeting, std::string> Library::insert(const std::string& wav_path, uint64_t duration_ms,
                                                    const std::string& language, std::optional<int64_t> created_ms) {
  Meeting m;
  m.id = uuid_v4();
  // now_ms is read only when no creation time is given.
  m.created_ms = created_ms.value_or(now_ms());
  m.wav_path = wav_path;
  m.duration_ms = duration_ms;
  m.language = language;
  m.status = "recorded";
  return in_one_hold([&](MeetingRows& rows) -> std::expected<Meeting, std::string> {
    if (auto inserted = rows.insert(m); !inserted) return std::unexpected(inserted.error());
    // Moving out of m is fine: the lambda runs once, and after a failed insert it is never
    // reached.
    return std::move(m);
  });
}

// MeetingRows::remove reads the meeting and deletes it in this one hold, so the meeting answered
// is the one deleted.
std::expected<Meeting, std::string> Library::remove(const std::string& id) {
  return in_one_hold([&](MeetingRows& rows) { return rows.remove(id); });
}

bool Library::first_without_copy(const std::string& id) {
  std::lock_guard lock(without_copy_lock_);
  // insert's second is true only when the id was new; ids stay in the set for the Library's life,
  // so each later call with that id answers false.
  return without_copy_.insert(id).second;
}

}  // namespace qv
