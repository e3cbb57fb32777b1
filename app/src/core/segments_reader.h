#pragma once
// The stored segments reader for text already known to be valid UTF-8 (a library column).
#include <string_view>
#include <vector>

#include "core/meetings.h"

namespace qv {

std::vector<Segment> segments_from_utf8_text(std::string_view text);

}  // namespace qv
