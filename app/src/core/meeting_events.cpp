#include "core/meeting_events.h"

#include "core/meeting_json.h"

namespace qv {

void emit_meeting_updated(const AppHandle& app, const Meeting& meeting) {
  if (!app) return;
  try {
    if (meeting_has_valid_utf8(meeting)) {
      JsonText text;
      write_meeting_json(text, meeting);
      app->emit_text("meeting-updated", std::move(text));
    } else {
      app->emit("meeting-updated", meeting_json_unchecked(meeting));  // the channel replaces the odd bytes
    }
  } catch (...) {
    // The page learns of the change at its next listing.
  }
}

}  // namespace qv
