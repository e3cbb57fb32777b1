#include "core/meeting_events.h"

#include "core/meeting_json.h"

namespace qv {

void emit_meeting_updated(const AppHandle& app, const Meeting& meeting) {
  if (!app) return;
  try {
    JsonText text;
    write_meeting_json(text, meeting);  // odd bytes written as U+FFFD, as in every answer
    app->emit_text("meeting-updated", std::move(text));
  } catch (...) {
    // The page learns of the change at its next listing.
  }
}

}  // namespace qv
