#pragma once
// A recording the recorder host started, made a meeting (status "recorded"): from the recorder's
// `stopped`, or from its file alone when the recorder ended without one (it exited, or answered the
// stop too late). Both take the library lock, so the caller holds no recorder lock.
#include <expected>
#include <string>

#include "common/recorder_protocol.h"
#include "core/meetings.h"

namespace qv {

struct AppState;

std::expected<Meeting, std::string> meeting_of_stopped(AppState& state, const rec::Stopped& stopped);

// The recorder keeps its file's header current while it records, so the file gives the length of
// what was recorded up to the end. A file that is gone answers "Nothing is recording.".
std::expected<Meeting, std::string> meeting_of_unfinished(AppState& state, const std::string& wav);

}  // namespace qv
