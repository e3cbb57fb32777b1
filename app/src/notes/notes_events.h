#pragma once
// The events of the notes and the local model commands, sent with emit_quietly: a lost progress
// line never stops the work.
#include <string>

#include "common/json.h"
#include "platform/shell.h"

namespace qv {

// `summary-token` {"done", "meetingId", "token"}.
void emit_summary_token(const AppHandle& app, const std::string& meeting_id, const std::string& token, bool done);

// `summary-status` {"meetingId", "message"}.
void emit_summary_status(const AppHandle& app, const std::string& meeting_id, const std::string& message);

}  // namespace qv
