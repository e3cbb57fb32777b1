#pragma once
// The Meeting's JSON form: as a tree, and written straight into text, byte for byte what dump_json
// makes of meeting_to_json, from a row of `meetings` as the statement holds it or from a Meeting.
// A listing answers tens of megabytes of meetings; as a tree they cost many times that. A text
// that is not valid UTF-8 is written as the tree of its to_valid_utf8 text (U+FFFD for each odd
// byte), never refused: a recording's path may lie in a folder whose name is in another encoding,
// and the asset scope knows the page's spelling of it by that same rule; any other column may hold
// such bytes when an older writer or a damaged library left them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"
#include "core/meetings.h"
#include "core/sqlite_handle.h"

namespace qv {

Json segment_to_json(const Segment& s);
Json segments_to_json(const std::vector<Segment>& segments);
// Throws nlohmann's type_error (316) when a text is not valid UTF-8, as a strict writer would.
Json meeting_to_json(const Meeting& m);

// The ten columns of one row in table order, read in place: the views last until the statement
// moves on.
struct MeetingRow {
  std::string_view id;
  int64_t created_ms = 0;
  std::string_view wav_path;
  uint64_t duration_ms = 0;
  std::string_view transcript;
  std::string_view segments_json;
  std::string_view summary_md;
  std::string_view language;
  std::string_view status;
  std::string_view error;
  // `segments_json` is exactly what the writer makes of its segments, so it goes into the JSON
  // form as it is; otherwise it is read by the Segment reader's rules and written again.
  bool segments_as_written = false;
  // Per column (bit = index): a text with nothing to escape, copied between its quotes.
  unsigned plain = 0;
  // Per column: a text found valid UTF-8. Any text column may hold other bytes; they are answered
  // as U+FFFD, and the row is never refused for them.
  unsigned checked = 0;
};

// The row mapping's checks, column by column in table order: the first column that fails names
// the error, the database's type error (a text column must hold TEXT, a number column INTEGER).
std::expected<MeetingRow, std::string> read_meeting_row(sqlite3_stmt* s);

// The row as a record. Every text column is read by one rule: its bytes when they are UTF-8, else
// its text with U+FFFD for each odd byte, as the page is answered; only `wav_path` keeps its bytes,
// which name a file. The stored bytes stay as they are.
Meeting meeting_from_row(const MeetingRow& row);

void write_meeting_json(JsonText& out, const MeetingRow& row);
void write_meeting_json(JsonText& out, const Meeting& m);

}  // namespace qv
