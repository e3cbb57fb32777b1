#pragma once
// The stored segments reader for text already known to be valid UTF-8 (a library column).
#include <string_view>
#include <vector>

#include "core/meetings.h"

namespace qv {

std::vector<Segment> segments_from_utf8_text(std::string_view text);

// True when `text` is exactly what the writer makes of the segments it holds: the compact array
// with the four keys in order, plain integers, only the writer's escapes, valid UTF-8. Such text
// goes into an answer as it is. One pass that builds nothing; false for anything else, which is
// then read and written again.
bool segments_in_written_form(std::string_view text);

}  // namespace qv
