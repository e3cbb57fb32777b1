/*
 * Checks that parse_turn_line turns one output line of the speaker-separation program into a
 * SpeakerTurn, or rejects it. A turn holds a label and start and end milliseconds. The same table
 * runs twice: under the process's current numeric locale, and under one whose decimal separator is
 * a comma. The result must not change.
 */
#include <clocale>
#include <limits>

#include <gtest/gtest.h>

#include "transcribe/diarization.h"

namespace qv {
namespace {

// A nullopt turn means the line must be rejected.
struct Row {
  const char* line;
  std::optional<SpeakerTurn> turn;
};

// The table shows the rules. Seconds become milliseconds truncated, so 2.9999 gives 2999.
// speaker_N becomes N+1 while N fits 32 bits, and any other label is kept verbatim. A negative
// start clamps to 0, and a huge end saturates. A start at or after the end is rejected, as are
// inf, nan, hex and comma decimals. Surrounding blanks and \r are ignored.
const Row kRows[] = {
    {"0.318 -- 6.865 speaker_00", SpeakerTurn{"1", 318, 6865}},
    {"12.5 -- 13.0 speaker_03", SpeakerTurn{"4", 12500, 13000}},
    {"2.9999 -- 3.5 speaker_07", SpeakerTurn{"8", 2999, 3500}},
    {"1.005 -- 2 speaker_12", SpeakerTurn{"13", 1004, 2000}},  // the double product lies below 1005
    {"1.5--2.5 speaker_01", SpeakerTurn{"2", 1500, 2500}},
    {"  \t1.5 --\u00a02.5\u3000speaker_01\r", SpeakerTurn{"2", 1500, 2500}},
    {"1.5 -- 2.5", std::nullopt},
    {"1.5 -- 2.5   ", std::nullopt},
    {"5.0 -- 5.0 speaker_00", std::nullopt},
    {"6.0 -- 5.0 speaker_00", std::nullopt},
    {"1.0 -- 2.0 speaker_00 extra", SpeakerTurn{"speaker_00 extra", 1000, 2000}},
    {"1.0 -- 2.0 SPEAKER_1", SpeakerTurn{"SPEAKER_1", 1000, 2000}},
    {"1.0 -- 2.0 speaker_", SpeakerTurn{"speaker_", 1000, 2000}},
    {"1.0 -- 2.0 speaker_+2", SpeakerTurn{"3", 1000, 2000}},
    {"1.0 -- 2.0 speaker_-1", SpeakerTurn{"speaker_-1", 1000, 2000}},
    {"1.0 -- 2.0 speaker_4294967295", SpeakerTurn{"4294967296", 1000, 2000}},
    {"1.0 -- 2.0 speaker_4294967296", SpeakerTurn{"speaker_4294967296", 1000, 2000}},
    {"-0.5 -- 1 speaker_00", SpeakerTurn{"1", 0, 1000}},
    {"+.5 -- 1e1 speaker_00", SpeakerTurn{"1", 500, 10000}},
    {"1 -- 1e300 speaker_00", SpeakerTurn{"1", 1000, std::numeric_limits<uint64_t>::max()}},
    {"inf -- 2 speaker_00", std::nullopt},
    {"1 -- nan speaker_00", std::nullopt},
    {"1 -- infinity speaker_00", std::nullopt},
    {"0,5 -- 2 speaker_00", std::nullopt},
    {"0x1 -- 2 speaker_00", std::nullopt},
    {"1e -- 2 speaker_00", std::nullopt},
    {". -- 2 speaker_00", std::nullopt},
    {"1 - 2 speaker_00", std::nullopt},
    {"Started", std::nullopt},
    {"OfflineSpeakerDiarizationConfig(model=\"/a--b/seg.onnx\")", std::nullopt},
    {"", std::nullopt},
};

void check_table() {
  for (const Row& row : kRows) {
    auto turn = parse_turn_line(row.line);
    EXPECT_EQ(turn, row.turn) << "line: " << row.line;
  }
}

TEST(TurnLine, Table) { check_table(); }

TEST(TurnLine, TheUsersNumberFormatPlaysNoPart) {
  // The window toolkit sets the user's locale at start-up; under es_ES a decimal comma is the
  // C library's separator. setup generates this locale, so it is always there.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // If the locale is missing the test stops here, before anything is changed, so there is nothing
  // to restore.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "es_ES.UTF-8"), nullptr);
  check_table();
  // Restores the numeric locale so later tests in the same process parse under the one they
  // started with.
  std::setlocale(LC_NUMERIC, before.c_str());
}

}  // namespace
}  // namespace qv
