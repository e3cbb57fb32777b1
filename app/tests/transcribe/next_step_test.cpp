// The rule for what a meeting needs next, on stored rows.
#include "transcribe/next_step.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Each row fixes what next_step chooses. A blank or "recorded" transcript, a row left
// "transcribing", or Transcript::again always gives transcribe. A summary of only spaces counts as
// no notes, so "transcribed" with notes wanted gives write_notes. A row left "summarizing" is
// settled once no notes will be written, even when notes are already stored.
TEST(NextStep, Table) {
  using enum NextStep;
  struct Case {
    const char* name;
    std::string transcript, summary, status;
    bool notes_wanted;
    // Tells next_step how the transcript stands: taken as stored, asked for again, or made this
    // run. With done and a blank transcript, "transcribed" gives nothing instead of write_notes,
    // and "summarizing" gives settle.
    Transcript request;
    NextStep expected;
  } cases[] = {
      {"blank transcript", " \n", "", "recorded", false, Transcript::as_stored, transcribe},
      {"recorded, with old words", "Old words.", "## Old", "recorded", false, Transcript::as_stored, transcribe},
      {"left transcribing", "Words.", "## Notes", "transcribing", true, Transcript::as_stored, transcribe},
      {"asked again", "Words.", "## Notes", "ready", false, Transcript::again, transcribe},
      {"notes on, none stored", "Words.", "  ", "transcribed", true, Transcript::as_stored, write_notes},
      {"notes retried", "Words.", "", "summarizing", true, Transcript::as_stored, write_notes},
      {"transcribed this run, notes on", "Words.", "", "transcribed", true, Transcript::done, write_notes},
      {"nothing was said", "  ", "", "transcribed", true, Transcript::done, nothing},
      {"nothing was said, summarizing", "", "", "summarizing", true, Transcript::done, settle},
      {"summarizing, notes off", "Words.", "", "summarizing", false, Transcript::as_stored, settle},
      {"summarizing, notes stored", "Words.", "## Notes", "summarizing", true, Transcript::as_stored, settle},
      {"notes off", "Words.", "", "transcribed", false, Transcript::as_stored, nothing},
      {"notes stored", "Words.", "## Notes", "ready", true, Transcript::as_stored, nothing},
      {"a failed run keeps its text", "Words.", "", "error", false, Transcript::as_stored, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only transcript, summary_md and status are set, so the rule is checked on these three
    // columns alone, with every other Meeting field left at its default.
    Meeting m;
    m.transcript = c.transcript;
    m.summary_md = c.summary;
    m.status = c.status;
    EXPECT_EQ(next_step(m, c.notes_wanted, c.request), c.expected);
  }
}

}  // namespace
}  // namespace qv
