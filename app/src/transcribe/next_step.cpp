/*
 * Picks a meeting's next step in a fixed order: transcription first, then missing notes, then
 * settling a leftover status.
 */
#include "transcribe/next_step.h"

#include "common/text.h"

namespace qv {

NextStep next_step(const Meeting& meeting, bool notes_wanted, Transcript transcript) {
  if (transcript == Transcript::again) return NextStep::transcribe;
  if (transcript == Transcript::as_stored &&
      (is_blank(meeting.transcript) || meeting.status == "recorded" || meeting.status == "transcribing"))
    return NextStep::transcribe;
  if (notes_wanted && is_blank(meeting.summary_md) && !is_blank(meeting.transcript)) return NextStep::write_notes;
  // Reached only when no notes will be written now, so a "summarizing" row would otherwise stay
  // so.
  if (meeting.status == "summarizing") return NextStep::settle;
  return NextStep::nothing;
}

}  // namespace qv
