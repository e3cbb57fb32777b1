#include "core/meeting_json.h"

#include "common/text.h"
#include "core/segments_reader.h"

namespace qv {
namespace {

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

// The column's bytes, unchecked.
std::expected<std::string_view, std::string> text_bytes(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT) return std::unexpected(type_error(s, col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

std::expected<int64_t, std::string> integer_column(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return std::unexpected(type_error(s, col));
  return static_cast<int64_t>(sqlite3_column_int64(s, col));
}

// A text that may hold bytes that are not UTF-8 (a record made in memory, or a recording's path
// in a folder named in another encoding): each odd byte is written as U+FFFD, never refused.
void any_text(JsonText& out, std::string_view text) {
  if (is_valid_utf8(text)) out.string(text);
  else out.string(to_valid_utf8(text));
}

void write_segments(JsonText& out, const std::vector<Segment>& segments) {
  out.raw('[');
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    out.raw(i == 0 ? "{\"startMs\":" : ",{\"startMs\":");
    out.number(s.start_ms);
    out.raw(",\"endMs\":");
    out.number(s.end_ms);
    out.raw(",\"text\":");
    any_text(out, s.text);
    out.raw(",\"speaker\":");
    any_text(out, s.speaker);
    out.raw('}');
  }
  out.raw(']');
}

// The keys and their order, as meeting_to_json builds them. `plain` has the bit of each column
// whose text needs no escapes, `checked` the bit of each column known to be valid UTF-8.
template <class Segments>
void write_fields(JsonText& out, unsigned plain, unsigned checked, std::string_view id, int64_t created_ms,
                  std::string_view wav_path, uint64_t duration_ms, std::string_view transcript, Segments&& segments,
                  std::string_view summary_md, std::string_view language, std::string_view status,
                  std::string_view error) {
  auto text = [&](int col, std::string_view value) {
    if (plain & (1u << col)) out.plain_string(value);
    else if (checked & (1u << col)) out.string(value);
    else any_text(out, value);
  };
  out.raw("{\"id\":");
  text(0, id);
  out.raw(",\"createdMs\":");
  out.number(created_ms);
  out.raw(",\"wavPath\":");
  text(2, wav_path);
  out.raw(",\"durationMs\":");
  out.number(duration_ms);
  out.raw(",\"transcript\":");
  text(4, transcript);
  out.raw(",\"segments\":");
  segments();
  out.raw(",\"summaryMd\":");
  text(6, summary_md);
  out.raw(",\"language\":");
  text(7, language);
  out.raw(",\"status\":");
  text(8, status);
  out.raw(",\"error\":");
  text(9, error);
  out.raw('}');
}

// Column `col` of the row as text: its bytes when they were found UTF-8, else U+FFFD for each odd
// byte, as any_text writes it.
std::string column_text(const MeetingRow& row, int col, std::string_view bytes) {
  return row.checked & (1u << col) ? std::string(bytes) : to_valid_utf8(bytes);
}

std::vector<Segment> row_segments(const MeetingRow& row) {
  // Read in place when it is UTF-8: it is the largest column.
  if (row.checked & (1u << 5)) return segments_from_utf8_text(row.segments_json);
  return segments_from_utf8_text(column_text(row, 5, row.segments_json));
}

bool all_valid_utf8(const Meeting& m) {
  bool valid = is_valid_utf8(m.id) && is_valid_utf8(m.wav_path) && is_valid_utf8(m.transcript) &&
               is_valid_utf8(m.summary_md) && is_valid_utf8(m.language) && is_valid_utf8(m.status) &&
               is_valid_utf8(m.error);
  for (const auto& s : m.segments) valid = valid && is_valid_utf8(s.text) && is_valid_utf8(s.speaker);
  return valid;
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
  // Writing the text would fail; fail here the same way, with nlohmann's own error.
  if (!all_valid_utf8(m)) (void)j.dump(-1, ' ', false, Json::error_handler_t::strict);
  return j;
}

std::expected<MeetingRow, std::string> read_meeting_row(sqlite3_stmt* s) {
  MeetingRow row;
  std::string_view* texts[] = {&row.id, nullptr, &row.wav_path, nullptr, &row.transcript, &row.segments_json,
                               &row.summary_md, &row.language, &row.status, &row.error};
  for (int col = 0; col < 10; ++col) {
    if (col == 1 || col == 3) {
      auto v = integer_column(s, col);
      if (!v) return std::unexpected(v.error());
      if (col == 1) row.created_ms = *v;
      else row.duration_ms = static_cast<uint64_t>(*v);  // the stored 64 bits, taken as unsigned
      continue;
    }
    auto v = text_bytes(s, col);
    if (!v) return std::unexpected(v.error());
    // Each column is looked at once: the written form of the segments is valid UTF-8 by its own
    // check, and the look that checks the other texts also finds whether they need escapes. Bytes
    // that are not UTF-8 (a recording's path in a folder named in another encoding, or what an
    // older writer or a damaged library left) refuse nothing: they are read as U+FFFD.
    if (col == 5) row.segments_as_written = segments_in_written_form(*v);
    if (col == 5 && row.segments_as_written) {
      row.checked |= 1u << col;
    } else {
      const JsonStringCheck check = check_json_string(*v);
      if (check.valid_utf8) row.checked |= 1u << col;
      if (check.valid_utf8 && check.plain) row.plain |= 1u << col;
    }
    *texts[col] = *v;
  }
  return row;
}

Meeting meeting_from_row(const MeetingRow& row) {
  Meeting m;
  m.id = column_text(row, 0, row.id);
  m.created_ms = row.created_ms;
  m.wav_path = row.wav_path;  // the bytes of its file's name, in whatever encoding its folder has
  m.duration_ms = row.duration_ms;
  m.transcript = column_text(row, 4, row.transcript);
  m.segments = row_segments(row);
  m.summary_md = column_text(row, 6, row.summary_md);
  m.language = column_text(row, 7, row.language);
  m.status = column_text(row, 8, row.status);
  m.error = column_text(row, 9, row.error);
  return m;
}

void write_meeting_json(JsonText& out, const MeetingRow& row) {
  write_fields(out, row.plain, row.checked, row.id, row.created_ms, row.wav_path, row.duration_ms, row.transcript,
               [&] {
                 if (row.segments_as_written) out.raw(row.segments_json);
                 else write_segments(out, row_segments(row));
               },
               row.summary_md, row.language, row.status, row.error);
}

void write_meeting_json(JsonText& out, const Meeting& m) {
  write_fields(out, 0, 0, m.id, m.created_ms, m.wav_path, m.duration_ms, m.transcript,
               [&] { write_segments(out, m.segments); }, m.summary_md, m.language, m.status, m.error);
}

}  // namespace qv
