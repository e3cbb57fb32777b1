// The best-turn rule of speaker labels.
#include <gtest/gtest.h>

#include <random>

#include "app/tests/transcribe/literal_labels.h"
#include "transcribe/meeting_transcription.h"

namespace qv {
namespace {

// Collects the labels in segment order so a whole round can be compared in one assertion.
std::vector<std::string> speakers(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.speaker);
  return out;
}

// Each case labels a single 0-1000 ms segment; "only" limits labelling to segments whose current
// speaker equals it, so a "mic" segment keeps "mic" while a "system" segment takes the turn's
// label.
TEST(SpeakerLabels, BestTurnTable) {
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;
    std::string only, before, after;
  } cases[] = {
      {"the larger overlap wins", {{"1", 0, 300}, {"2", 300, 1000}}, "", "", "2"},
      {"equal overlaps: the first in the list", {{"2", 500, 1000}, {"1", 0, 500}}, "", "", "2"},
      {"a later, longer turn listed first still wins its tie", {{"3", 500, 9000}, {"1", 0, 500}}, "", "", "3"},
      {"touching is no overlap", {{"1", 1000, 2000}}, "", "", ""},
      {"no turns", {}, "", "", ""},
      {"only segments of the named speaker", {{"1", 0, 1000}}, "system", "mic", "mic"},
      {"the system channel", {{"1", 0, 1000}}, "system", "system", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Segment> segments{{0, 1000, "Words.", c.before}};
    label_from_turns(segments, c.turns, c.only);
    EXPECT_EQ(segments[0].speaker, c.after);
  }
}

// Fixed seed 7 makes every run use the same 300 rounds, comparing the indexed labelling with the
// literal rule.
TEST(SpeakerLabels, MatchesTheRuleWordForWord) {
  std::mt19937 rng(7);
  // Draws from 0 to n inclusive, so pick(3) == 0 happens one time in four.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(rng); };
  for (int round = 0; round < 300; ++round) {
    std::vector<SpeakerTurn> turns;
    for (uint64_t i = 0, n = pick(40); i < n; ++i) {
      // Coarse times make ties common; now and then a very long turn.
      const uint64_t start = pick(60) * 250, length = pick(10) < 1 ? pick(20000) : pick(8) * 250;
      turns.push_back({std::to_string(pick(4)), start, start + length});
    }
    std::vector<Segment> segments;
    for (uint64_t i = 0, n = pick(40); i < n; ++i) {
      const uint64_t start = pick(60) * 250;
      // Segment lengths can be zero, and some segments start out already labelled "system".
      segments.push_back({start, start + pick(12) * 250, "x", pick(3) == 0 ? "system" : ""});
    }
    auto expected = segments;
    test::literal_label_from_turns(expected, turns, "");
    label_from_turns(segments, turns, "");
    ASSERT_EQ(speakers(segments), speakers(expected)) << "round " << round;
  }
}

}  // namespace
}  // namespace qv
