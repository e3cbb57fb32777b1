#pragma once
// The best-turn rule word for word: every turn examined in list order, replaced only by a strictly
// greater overlap. The reference that the indexed label_from_turns must match, and the baseline it
// is measured against.
#include <algorithm>
#include <string>
#include <vector>

#include "core/meetings.h"
#include "transcribe/diarization.h"

namespace qv::test {

inline void literal_label_from_turns(std::vector<Segment>& segments, const std::vector<SpeakerTurn>& turns,
                                     const std::string& only) {
  for (auto& segment : segments) {
    if (segment.speaker != only) continue;
    const SpeakerTurn* best = nullptr;
    uint64_t best_overlap = 0;
    for (const auto& turn : turns) {
      const uint64_t from = std::max(segment.start_ms, turn.start_ms);
      const uint64_t to = std::min(segment.end_ms, turn.end_ms);
      const uint64_t overlap = to > from ? to - from : 0;
      if (overlap > best_overlap) {
        best_overlap = overlap;
        best = &turn;
      }
    }
    if (best) segment.speaker = best->speaker;
  }
}

}  // namespace qv::test
