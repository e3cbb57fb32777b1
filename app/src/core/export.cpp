/*
 * Renders a meeting as plain text or Markdown, with the transcript part built from segments when
 * there are any and from the stored transcript otherwise. The Markdown form is either written as
 * the meeting's transcript copy or returned with a file name for export. The copy's path comes
 * from transcript_path, so an id that cannot be a file name gives an error text and nothing is
 * written.
 */
#include "core/export.h"

#include "common/files.h"
#include "common/text.h"
#include "core/data_layout.h"
#include "core/log.h"

namespace qv {
namespace {

std::string two_digits_at_least(uint64_t n) {
  std::string s = std::to_string(n);
  // Pads to two digits only and keeps larger counts whole: 3 gives "03", 125 gives "125".
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

std::string transcript_part(const Meeting& m) {
  // With no segments the stored transcript is used as it stands, with no times or speakers.
  if (m.segments.empty()) return m.transcript;
  std::string out;
  for (size_t i = 0; i < m.segments.size(); ++i) {
    const Segment& s = m.segments[i];
    if (i) out += '\n';
    out += '[' + segment_time(s.start_ms) + "] ";
    if (!s.speaker.empty()) {
      // "mic" and "system" get readable labels, any other speaker name is shown as it is, and an
      // empty speaker gets no bracket at all.
      const std::string& label = s.speaker == "mic" ? "this computer" : s.speaker == "system" ? "call" : s.speaker;
      out += '[' + label + "] ";
    }
    out += trim_ws(s.text);
  }
  return out;
}

}  // namespace

std::string segment_time(uint64_t start_ms) {
  // Example: 3,725,000 ms gives 62 minutes and 3725 % 60 = 5 seconds, so "62:05".
  return two_digits_at_least(start_ms / 60000) + ":" + two_digits_at_least((start_ms / 1000) % 60);
}

std::string export_text(const Meeting& meeting, std::string_view format) {
  const std::string transcript = transcript_part(meeting);
  // Any format other than "txt" takes the Markdown branch below.
  if (format == "txt") return "Meeting\n\n" + transcript + "\n\n" + meeting.summary_md + "\n";
  return "# Meeting\n\n## Transcript\n\n" + transcript + "\n\n## Notes\n\n" + meeting.summary_md + "\n";
}

std::expected<void, std::string> write_transcript_markdown(const std::filesystem::path& data_dir,
                                                           const Meeting& meeting) {
  const auto path = transcript_path(data_dir, meeting.id);
  if (!path) return std::unexpected(no_transcript_copy_text(meeting.id));
  // Whole or not at all: nothing rebuilds a copy that a crash left cut short.
  return replace_file_whole(*path, export_text(meeting, "md"), log_folder_not_flushed(data_dir));
}

std::string no_transcript_copy_text(const std::string& meeting_id) {
  // Quoted and escaped: such an id may hold a line break or a NUL.
  return "Meeting " + dump_json(Json(meeting_id)) + " keeps no transcript copy: its id can't be a file name.";
}

std::expected<Json, std::string> export_meeting(Library& library, const std::string& id, const std::string& format) {
  auto m = library.read(id);
  if (!m) return std::unexpected(m.error());
  // Any format that is not "txt" falls back to "md", so the file name's extension always matches
  // the text produced.
  const std::string ext = format == "txt" ? "txt" : "md";
  Json out = Json::object();
  out["filename"] = "quenlivar-" + m->id + "." + ext;
  out["text"] = export_text(*m, ext);
  return out;
}

}  // namespace qv
