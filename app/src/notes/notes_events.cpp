#include "notes/notes_events.h"

namespace qv {

void emit_summary_token(const AppHandle& app, const std::string& meeting_id, const std::string& token, bool done) {
  Json j = Json::object();  // built member by member: alphabetical
  j["done"] = done;
  j["meetingId"] = meeting_id;
  j["token"] = token;
  emit_quietly(app, "summary-token", j);
}

void emit_summary_status(const AppHandle& app, const std::string& meeting_id, const std::string& message) {
  Json j = Json::object();  // a declared record: declaration order
  j["meetingId"] = meeting_id;
  j["message"] = message;
  emit_quietly(app, "summary-status", j);
}

}  // namespace qv
