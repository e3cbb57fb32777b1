#pragma once
// What the page hears about a meeting that changed.
#include "core/meetings.h"
#include "platform/shell.h"

namespace qv {

// Event "meeting-updated" with the meeting's JSON; a failure to emit is ignored.
void emit_meeting_updated(const AppHandle& app, const Meeting& meeting);

}  // namespace qv
