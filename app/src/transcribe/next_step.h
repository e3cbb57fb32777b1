#pragma once
// What a meeting needs next, decided from its stored row alone: the one rule both the command that
// starts processing and the processing job follow, so the two never disagree.
#include "core/meetings.h"

namespace qv {

enum class NextStep {
  transcribe,   // no transcript yet, or one the caller wants again
  write_notes,  // notes are switched on, the transcript holds words and no notes are stored
  settle,       // a "summarizing" that no notes will follow: it takes its settled status
  nothing,
};

// What the caller knows about the transcript beyond the row.
enum class Transcript {
  as_stored,  // transcribe only when the row asks for it
  again,      // the user asked for a new transcription
  done,       // this run already transcribed: never again
};

// A row asks for a transcription when its transcript is blank, when it is still "recorded", or when
// it was left "transcribing" by a run that no thread holds any more.
NextStep next_step(const Meeting& meeting, bool notes_wanted, Transcript transcript);

}  // namespace qv
