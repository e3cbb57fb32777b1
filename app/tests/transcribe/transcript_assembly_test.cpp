/*
 * Tests the steps that turn recognised segments into a transcript: dropping short phrases repeated
 * by a speaker, ordering segments, merging a speaker's neighbouring segments, and rendering
 * labelled lines and the full text. Each step is checked against a table of cases, with the case
 * name printed on failure. One extra test runs merge_segments and test::literal_merge on random
 * lists from a fixed seed, and they must agree exactly. The helpers seg, times and concat build
 * the input lists.
 */
#include "transcribe/transcript_assembly.h"

#include <gtest/gtest.h>

#include <random>

#include "app/tests/transcribe/literal_merge.h"

namespace qv {
namespace {

// Fields are in Segment's order (start ms, end ms, text, speaker), so a call reads like the struct
// it builds; the speaker defaults to empty.
Segment seg(uint64_t start, uint64_t end, std::string text, std::string speaker = "") {
  return {start, end, std::move(text), std::move(speaker)};
}

// Gives n copies of one segment, for building the repeat counts that drop_repeated_segments reacts
// to.
std::vector<Segment> times(int n, const Segment& s) { return std::vector<Segment>(static_cast<size_t>(n), s); }

// Joins the lists in the order given, so a case can put repeated runs next to single segments.
std::vector<Segment> concat(std::initializer_list<std::vector<Segment>> parts) {
  std::vector<Segment> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The cases fix the rule. A phrase of up to four words that one speaker says three times is
// dropped everywhere, but two times is kept. Five words are kept even ten times. Texts are matched
// after normalising ("Okay.", "okay" and "OKAY!" count as one). Counts are per speaker, so the
// single mic copy survives.
TEST(TranscriptAssembly, DropRepeatedTable) {
  const Segment thanks_sys = seg(0, 1, "Thank you.", "system");
  const Segment thanks_mic = seg(5, 6, "thank you", "mic");
  const Segment five = seg(0, 1, "one two three four five", "1");
  const Segment four = seg(0, 1, "one two three four", "1");
  struct Case {
    const char* name;
    std::vector<Segment> in, want;
  } cases[] = {
      {"per speaker", concat({times(3, thanks_sys), {thanks_mic}}), {thanks_mic}},
      {"five words x10", times(10, five), times(10, five)},
      {"four words x3", times(3, four), {}},
      {"twice", times(2, four), times(2, four)},
      {"one key", {seg(0, 1, "Okay.", "1"), seg(1, 2, "hello", "1"), seg(2, 3, "okay", "1"), seg(3, 4, "OKAY!", "1")},
       {seg(1, 2, "hello", "1")}},
      {"empty text counts as a phrase", times(3, seg(0, 1, "...")), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_repeated_segments(c.in), c.want) << c.name;
}

// Segment d starts earliest and comes first. The segments at 1000 give "ceabf": mic (c, e) comes
// before system and empty speakers, and each group keeps its input order.
TEST(TranscriptAssembly, SortPutsMicFirstAndIsStable) {
  std::vector<Segment> s = {seg(1000, 1, "a", "system"), seg(1000, 2, "b", "system"), seg(1000, 3, "c", "mic"),
                            seg(500, 4, "d", "1"), seg(1000, 5, "e", "mic"), seg(1000, 6, "f", "")};
  sort_segments(s);
  std::string order;
  for (const auto& x : s) order += x.text;
  EXPECT_EQ(order, "dceabf");
}

// A speaker's next segment merges when it starts at most 2500 ms after the current end, or
// overlaps it; the merged end is the larger end. A trailing hyphen or dash run joins without a
// space. Merged text has its white space collapsed, while a lone segment is only trimmed. A blank
// segment of another speaker vanishes and lets its neighbours merge.
TEST(TranscriptAssembly, MergeTable) {
  struct Case {
    const char* name;
    std::vector<Segment> in, want;
  } cases[] = {
      {"gap 2500", {seg(0, 1000, "Hello"), seg(3500, 4000, "there")}, {seg(0, 4000, "Hello there")}},
      {"gap 2501", {seg(0, 1000, "Hello"), seg(3501, 4000, "there")},
       {seg(0, 1000, "Hello"), seg(3501, 4000, "there")}},
      {"overlap", {seg(0, 5000, "a"), seg(1000, 2000, "b")}, {seg(0, 5000, "a b")}},
      {"overlap, later end", {seg(1000, 3000, "a"), seg(500, 4000, "b")}, {seg(1000, 4000, "a b")}},
      {"hyphen", {seg(0, 1, "Let's go to the exam-"), seg(2, 3, "ple room")}, {seg(0, 3, "Let's go to the example room")}},
      {"dashes", {seg(0, 1, "wait --"), seg(2, 3, "no")}, {seg(0, 3, "waitno")}},
      {"collapse", {seg(0, 1, "one  two"), seg(2, 3, "three")}, {seg(0, 3, "one two three")}},
      {"alone", {seg(0, 1, " one  two ")}, {seg(0, 1, "one  two")}},
      {"speakers", {seg(0, 1, "a", "1"), seg(1, 2, "b", "2"), seg(2, 3, "c", "1")},
       {seg(0, 1, "a", "1"), seg(1, 2, "b", "2"), seg(2, 3, "c", "1")}},
      {"blank between", {seg(0, 1, "a", "1"), seg(1, 2, " \xC2\xA0", "2"), seg(2, 3, "c", "1")}, {seg(0, 3, "a c", "1")}},
      {"hyphen then collapse",
       {seg(0, 1, "a-"), seg(1, 2, "b  c"), seg(2, 3, "d")},
       {seg(0, 3, "ab c d")}},
      {"only dashes", {seg(0, 1, "--"), seg(1, 2, "x")}, {seg(0, 2, "x")}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_segments(c.in), c.want) << c.name;
}

// The merge collapses only the part behind what is already collapsed; random lists of short
// texts full of hyphens and odd white space must give what the rule gives word for word.
TEST(TranscriptAssembly, MergeMatchesTheLiteralRule) {
  // A fixed seed makes every round the same on each run, so a failing round number can be
  // replayed.
  std::mt19937 rng(7);
  // Pieces mix hyphens, dash runs, tabs and multi-byte white space, so joins and collapses meet
  // every kind of boundary.
  const char* pieces[] = {"a", "b", "-", "--", " ", "  ", "\t", "\xC2\xA0", "\xE3\x80\x80", "x-", "- y", "z"};
  for (int round = 0; round < 300; ++round) {
    std::vector<Segment> in;
    uint64_t t = 0;
    // From 0 to 11 segments, so the empty list is covered too.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::string text;
      // k runs from rng() % 5 down to 0 inclusive, so each text gets 1 to 5 pieces.
      for (int k = static_cast<int>(rng() % 5); k >= 0; --k) text += pieces[rng() % std::size(pieces)];
      // Steps of 0 to 3999 ms put gaps on both sides of the 2500 ms merge limit.
      t += rng() % 4000;
      // About one segment in five goes to speaker "2", which breaks runs of "1" and tests the
      // speaker rule.
      in.push_back(seg(t, t + rng() % 3000, text, rng() % 5 == 0 ? "2" : "1"));
    }
    EXPECT_EQ(merge_segments(in), test::literal_merge(in)) << "round " << round;
  }
}

// Blank text gives nullopt. Text is trimmed. "mic" and "system" label as themselves, and any other
// speaker, even an empty one, becomes "speaker X".
TEST(TranscriptAssembly, LinesAndTranscriptText) {
  EXPECT_EQ(labeled_line(seg(0, 1, "  "), true), std::nullopt);
  EXPECT_EQ(labeled_line(seg(0, 1, " hi "), false), "hi");
  EXPECT_EQ(labeled_line(seg(0, 1, "hi", "mic"), true), "[mic] hi");
  EXPECT_EQ(labeled_line(seg(0, 1, "hi", "system"), true), "[system] hi");
  EXPECT_EQ(labeled_line(seg(0, 1, "hi", "2"), true), "[speaker 2] hi");
  EXPECT_EQ(labeled_line(seg(0, 1, "hi", ""), true), "[speaker ] hi");

  struct Case {
    std::vector<Segment> in;
    std::string want;
  } cases[] = {
      {{seg(0, 1, "Hello"), seg(1, 2, " "), seg(2, 3, "there ")}, "Hello there"},
      {{seg(0, 1, "Hi", "1"), seg(1, 2, "Yo", "")}, "[speaker 1] Hi\n[speaker ] Yo"},
      {{seg(0, 1, "Hi", "mic"), seg(1, 2, "", "system"), seg(2, 3, "Yo", "system")}, "[mic] Hi\n[system] Yo"},
      {{seg(0, 1, " "), seg(1, 2, "", "1")}, ""},
      {{}, ""},
  };
  // With no speaker set, the trimmed texts join with single spaces and no labels. Otherwise each
  // non-blank segment becomes a labelled line, and the lines join with newlines and no trailing
  // one.
  for (const auto& c : cases) EXPECT_EQ(transcript_text(c.in), c.want);
}

}  // namespace
}  // namespace qv
