#pragma once
// Meeting records and every statement on the table `meetings`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "core/sqlite_handle.h"

namespace qv {

inline constexpr const char* kLibraryLockFailed = "Library lock failed.";
inline constexpr const char* kMeetingGone = "That meeting is no longer on this PC.";
// Ids stored with bytes that are not UTF-8 reach the page with U+FFFD for each odd byte, so two
// rows can reach it under one id; a step by that id would act on a meeting the user did not pick.
inline constexpr const char* kMeetingIdAmbiguous =
    "More than one meeting on this PC has this id, so Quenlivar can't tell which one you mean.";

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

// The stored `segments_json`: any fault anywhere (not JSON, a repeated key, a missing or mistyped
// field) reads as no segments at all.
std::vector<Segment> segments_from_text(std::string_view text);

// A query's words past these bounds are not used: no person types them, and a pasted page of text
// kept the full-text search (and the library lock) busy for tens of seconds.
inline constexpr size_t kQueryWords = 64;
inline constexpr size_t kQueryBytes = 4096;
// The trimmed query cut after its kQueryWords-th word and within kQueryBytes bytes (never inside a
// character), trimmed again.
std::string_view bounded_query(std::string_view trimmed);

// The full-text expression for a trimmed, non-empty query: each piece one quoted phrase.
std::string fts_expression(std::string_view trimmed_query);

// A listing's query, made before the lock is taken so the lock is held only while statements run:
// the bounded, trimmed text ("" lists everything) and its full-text expression.
struct ListingQuery {
  std::string trimmed;
  std::string expression;
};
ListingQuery listing_query(const std::optional<std::string>& query);

class Library;

// The statements on one connection, for as long as a Library holds its lock: only a Library hands
// them out. Errors are the exact texts the page shows.
class MeetingRows {
 public:
  // "That meeting is no longer on this PC." when there is no such row; otherwise the database's
  // text, or the type error of the first column that cannot be read. Texts that are not UTF-8 are
  // read with U+FFFD for each odd byte (meeting_from_row), and such an id is found by that text,
  // here and in every step below that takes an id. When more than one row reads as the id (its
  // exact bytes and a damaged id, or several damaged ids), every such step answers
  // kMeetingIdAmbiguous and touches no row.
  std::expected<Meeting, std::string> read(const std::string& id);
  // read's meeting as its JSON text, written straight from the row; the same errors.
  std::expected<JsonText, std::string> read_json(const std::string& id);

  // "Couldn't update the meeting: {}". No such row is no error. An error text that is not valid
  // UTF-8 is stored with U+FFFD.
  std::expected<void, std::string> write_status(const std::string& id, const std::string& status,
                                                const std::string& error);
  // write_status, then the row as read back.
  std::expected<Meeting, std::string> set_status(const std::string& id, const std::string& status,
                                                 const std::string& error);
  // Transcript, segments, notes and status at once, with the error cleared; texts that are not
  // valid UTF-8 are stored with U+FFFD. "Couldn't update the meeting: {}".
  std::expected<void, std::string> store_text(const std::string& id, const std::string& transcript,
                                              const std::vector<Segment>& segments, const std::string& summary_md,
                                              const std::string& status);
  // "Couldn't update the meeting language: {}".
  std::expected<void, std::string> set_language(const std::string& id, const std::string& language);

  // A new row holding `m` (its segments stored as none). "Couldn't save the meeting: {}".
  std::expected<void, std::string> insert(const Meeting& m);
  // Reads the row, then deletes it; answers the meeting as it was. read's errors, then "Couldn't
  // delete the meeting: {}".
  std::expected<Meeting, std::string> remove(const std::string& id);

  // The `wav_path` of every meeting, in no particular order; the database's text.
  std::expected<std::vector<std::string>, std::string> wav_paths();
  // The meeting whose recording has the file name `file_name` (a data folder reached by another
  // path still names its own recordings), if one does, the meeting `other_than` aside; read's
  // errors.
  std::expected<std::optional<Meeting>, std::string> naming(const std::string& file_name,
                                                            const std::optional<std::string>& other_than = {});

  // Newest first; a query searches the full-text index (every piece must occur), falling back to a
  // plain substring match when the index cannot be used. Rows that cannot be read are skipped with
  // a line on stderr; fails only when the statements cannot be prepared.
  std::expected<std::vector<Meeting>, std::string> list(const ListingQuery& query);
  // The same listing as the page's answer: the JSON array of the meetings, written straight from
  // the rows, byte for byte what meeting_to_json of each meeting would dump.
  std::expected<JsonText, std::string> list_json(const ListingQuery& query);

 private:
  friend class Library;
  explicit MeetingRows(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace qv
