#pragma once
// The merge rule word for word, collapsing the whole merged text at every ordinary merge: the
// reference that the linear merge_segments must match, and the quadratic baseline it is
// measured against.
#include <algorithm>
#include <string>
#include <vector>

#include "common/text.h"
#include "core/meetings.h"

namespace qv::test {

inline std::string collapse_whole(std::string_view s) {
  std::string out;
  for (std::string_view word : split_ws(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

inline std::vector<Segment> literal_merge(std::vector<Segment> segments) {
  std::vector<Segment> out;
  for (Segment& seg : segments) {
    const std::string text(trim_ws(seg.text));
    if (text.empty()) continue;
    if (!out.empty() && out.back().speaker == seg.speaker) {
      Segment& last = out.back();
      const uint64_t gap = seg.start_ms < last.end_ms ? 0 : seg.start_ms - last.end_ms;
      if (gap <= 2500) {
        std::string p(trim_ws(last.text));
        if (!p.empty() && p.back() == '-') {
          while (!p.empty() && p.back() == '-') p.pop_back();
          p = std::string(trim_ws(p)) + text;
        } else {
          // Leading and trailing white space is gone already, so joining the words is the collapse.
          p = collapse_whole(p + " " + text);
        }
        last.text = p;
        last.end_ms = std::max(last.end_ms, seg.end_ms);
        continue;
      }
    }
    seg.text = text;
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace qv::test
