#pragma once
// The list operations that turn the raw segments of the speech-to-text runs into what the
// meeting library stores: a filter of short phrases repeated again and again, a sort by time,
// the merge of neighbouring pieces of one speaker, and the transcript text with speaker labels.
// Pure functions on lists of segments.
#include <optional>
#include <string>
#include <vector>

#include "core/meetings.h"

namespace qv {

// Pieces of one speaker merge across a silence of at most this long.
inline constexpr uint64_t kMergeGapMs = 2500;

// Drops every segment whose (speaker, normalized text) occurs 3 or more times in the input and
// whose normalized text has at most 4 words: models repeat "Thank you." over silence. The others
// stay unchanged, in input order.
std::vector<Segment> drop_repeated_segments(std::vector<Segment> segments);

// Stable sort by start; at an equal start a "mic" segment comes before any other speaker.
void sort_segments(std::vector<Segment>& segments);

// One pass: texts trimmed, blank segments dropped, and a segment merged into the previous one
// when both have the same speaker and the gap between them is at most kMergeGapMs. A text
// ending in '-' is joined to the next without a space ("exam-" + "ple" gives "example");
// otherwise the two are joined by one space with every run of white space collapsed.
std::vector<Segment> merge_segments(std::vector<Segment> segments);

// The transcript line of one segment: its trimmed text, with "[mic] ", "[system] " or
// "[speaker N] " in front when labelled; nothing for a blank text.
std::optional<std::string> labeled_line(const Segment& segment, bool labelled);

// The transcript text of a list: its lines, labelled and joined by "\n" when any segment has a
// speaker, else joined by " ". A list without any non-blank text gives "".
std::string transcript_text(const std::vector<Segment>& segments);

}  // namespace qv
