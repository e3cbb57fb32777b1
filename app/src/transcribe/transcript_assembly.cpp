#include "transcribe/transcript_assembly.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/text.h"
#include "transcribe/whisper_output.h"

namespace qv {
namespace {

size_t word_count(std::string_view normalized) {
  // A normalized text holds its words separated by single spaces.
  return normalized.empty() ? 0 : static_cast<size_t>(std::count(normalized.begin(), normalized.end(), ' ')) + 1;
}

struct KeyHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    const size_t a = std::hash<std::string_view>{}(k.first);
    return a ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// Replaces every run of white space in s[from, end) by one space, in place. `from` must not lie
// inside a run.
void collapse_white_space(std::string& s, size_t from) {
  size_t out = from;
  bool in_run = false;
  for (size_t i = from; i < s.size();) {
    char32_t c;
    size_t len = decode_utf8(s, i, c);
    const bool space = len != 0 && is_unicode_space(c);
    if (len == 0) len = 1;  // an invalid byte is text
    if (space) {
      if (!in_run) s[out++] = ' ';
      in_run = true;
    } else {
      in_run = false;
      if (out != i) std::copy(s.begin() + static_cast<ptrdiff_t>(i), s.begin() + static_cast<ptrdiff_t>(i + len),
                              s.begin() + static_cast<ptrdiff_t>(out));
      out += len;
    }
    i += len;
  }
  s.resize(out);
}

}  // namespace

std::vector<Segment> drop_repeated_segments(std::vector<Segment> segments) {
  // The normalized texts are computed once and serve both passes.
  std::vector<std::string> normalized;
  normalized.reserve(segments.size());
  for (const Segment& s : segments) normalized.push_back(normalize_text(s.text));
  std::unordered_map<std::pair<std::string_view, std::string_view>, size_t, KeyHash> counts;
  for (size_t i = 0; i < segments.size(); ++i) ++counts[{segments[i].speaker, normalized[i]}];

  std::vector<Segment> kept;
  kept.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool frequent = counts[{segments[i].speaker, normalized[i]}] >= 3;
    if (frequent && word_count(normalized[i]) <= 4) continue;
    kept.push_back(std::move(segments[i]));
  }
  return kept;
}

void sort_segments(std::vector<Segment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
    return a.speaker == "mic" && b.speaker != "mic";
  });
}

std::vector<Segment> merge_segments(std::vector<Segment> segments) {
  std::vector<Segment> out;
  // For the last output segment: the length of the front of its text whose white space is
  // already collapsed and that ends outside a run of white space. An ordinary merge collapses
  // only what lies behind it, which gives the same text as collapsing the whole and keeps a long
  // monologue linear; a hyphen merge appends uncollapsed text behind it.
  size_t clean = 0;
  for (Segment& seg : segments) {
    const std::string_view text = trim_ws(seg.text);
    if (text.empty()) continue;
    if (!out.empty()) {
      Segment& last = out.back();
      const uint64_t gap = seg.start_ms > last.end_ms ? seg.start_ms - last.end_ms : 0;
      if (last.speaker == seg.speaker && gap <= kMergeGapMs) {
        // The stored text is always trimmed: both roads below join two trimmed texts.
        std::string& p = last.text;
        if (!p.empty() && p.back() == '-') {
          size_t end = p.size();
          while (end > 0 && p[end - 1] == '-') --end;
          end = trim_ws(std::string_view(p).substr(0, end)).size();
          p.resize(end);
          clean = std::min(clean, end);
          p.append(text);
        } else {
          p.push_back(' ');
          p.append(text);
          collapse_white_space(p, clean);
          clean = p.size();
        }
        last.end_ms = std::max(last.end_ms, seg.end_ms);
        continue;
      }
    }
    std::string trimmed(text);
    seg.text = std::move(trimmed);
    out.push_back(std::move(seg));
    clean = 0;
  }
  return out;
}

std::optional<std::string> labeled_line(const Segment& segment, bool labelled) {
  const std::string_view text = trim_ws(segment.text);
  if (text.empty()) return std::nullopt;
  if (!labelled) return std::string(text);
  std::string line;
  if (segment.speaker == "mic") {
    line = "[mic] ";
  } else if (segment.speaker == "system") {
    line = "[system] ";
  } else {
    line = "[speaker " + segment.speaker + "] ";
  }
  line.append(text);
  return line;
}

std::string transcript_text(const std::vector<Segment>& segments) {
  const bool labelled =
      std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return !s.speaker.empty(); });
  const char separator = labelled ? '\n' : ' ';
  std::string out;
  bool first = true;
  for (const Segment& s : segments) {
    auto line = labeled_line(s, labelled);
    if (!line) continue;
    if (!first) out.push_back(separator);
    first = false;
    out += *line;
  }
  return out;
}

}  // namespace qv
