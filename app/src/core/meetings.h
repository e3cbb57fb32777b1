#pragma once
// Meeting records, their JSON form, and every statement on the table `meetings`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"
#include "core/sqlite_handle.h"
#include "platform/shell.h"

namespace qv {

inline constexpr const char* kLibraryLockFailed = "Library lock failed.";
inline constexpr const char* kMeetingGone = "That meeting is no longer on this PC.";

struct Segment {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::string text;
  std::string speaker;  // "" for none, "mic"/"system" for the channels, "1", "2", ... after separation

  bool operator==(const Segment&) const = default;
};

struct Meeting {
  std::string id;
  int64_t created_ms = 0;
  std::string wav_path;
  uint64_t duration_ms = 0;
  std::string transcript;
  std::vector<Segment> segments;
  std::string summary_md;
  std::string language;
  std::string status;
  std::string error;

  bool operator==(const Meeting&) const = default;
};

Json segment_to_json(const Segment& s);
Json segments_to_json(const std::vector<Segment>& segments);
// Throws nlohmann's type_error (316) when a text is not valid UTF-8, as writing it would.
Json meeting_to_json(const Meeting& m);

// The stored `segments_json`: any fault anywhere (not JSON, a repeated key, a missing or mistyped
// field) reads as no segments at all.
std::vector<Segment> segments_from_text(std::string_view text);

// Row helpers: the caller holds the library lock for the whole call.
std::expected<Meeting, std::string> get_meeting_row(sqlite3* db, const std::string& id);
std::expected<void, std::string> set_meeting_status(sqlite3* db, const std::string& id, const std::string& status,
                                                    const std::string& error);
std::expected<void, std::string> store_meeting_text(sqlite3* db, const std::string& id, const std::string& transcript,
                                                    const std::vector<Segment>& segments,
                                                    const std::string& summary_md, const std::string& status);
std::expected<void, std::string> set_meeting_language(sqlite3* db, const std::string& id,
                                                      const std::string& language);

// Runs a query that selects the row ids of meetings (text parameters ?1, ?2, ...) and reads those
// meetings in that order. Rows that cannot be read are skipped with a line on stderr. Fails only
// when preparing or binding the query fails.
std::expected<std::vector<Meeting>, std::string> meetings_from_rows(sqlite3* db, const char* sql,
                                                                    const std::vector<std::string>& params);

// Creates the row of a new recording (status "recorded") and answers the record as built. It was
// created now, or at `created_ms` when that is known (a recording found at start-up).
std::expected<Meeting, std::string> insert_meeting(Library& library, const std::filesystem::path& data_dir,
                                                   const std::string& wav_path, uint64_t duration_ms,
                                                   std::optional<int64_t> created_ms = std::nullopt);

// Row helper: the `wav_path` of every meeting, in no particular order.
std::expected<std::vector<std::string>, std::string> meeting_wav_paths(sqlite3* db);

// Newest first; a query searches the full-text index (every piece must occur), falling back to a
// plain substring match when the index cannot be used. Only the query's first kQueryWords words,
// within its first kQueryBytes bytes, are used (see bounded_query).
std::expected<std::vector<Meeting>, std::string> list_meetings(Library& library,
                                                               const std::optional<std::string>& query);
// The same listing as the page's answer: the JSON array of the meetings, written straight from
// the rows, byte for byte what meeting_to_json of each meeting would dump.
std::expected<JsonText, std::string> list_meetings_json(Library& library, const std::optional<std::string>& query);

// get_meeting_row's meeting as its JSON text, written straight from the row; the same errors.
std::expected<JsonText, std::string> get_meeting_json(sqlite3* db, const std::string& id);

// A query's words past these bounds are not used: no person types them, and a pasted page of text
// kept the full-text search (and the library lock) busy for tens of seconds.
inline constexpr size_t kQueryWords = 64;
inline constexpr size_t kQueryBytes = 4096;
// The trimmed query cut after its kQueryWords-th word and within kQueryBytes bytes (never inside a
// character), trimmed again.
std::string_view bounded_query(std::string_view trimmed);

// The full-text expression for a trimmed, non-empty query: each piece one quoted phrase.
std::string fts_expression(std::string_view trimmed_query);

// Deletes the row, then the recording and the transcript copy when they lie inside the data folder.
std::expected<void, std::string> delete_meeting(Library& library, const std::filesystem::path& data_dir,
                                                const std::string& id);

// Deletes `file` only when its canonical path lies inside the canonical data folder; ignores failures.
void remove_inside_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& file);

// Event "meeting-updated" with the meeting's JSON; a failure to emit is ignored.
void emit_meeting_updated(const AppHandle& app, const Meeting& meeting);

}  // namespace qv
