/*
 * Tests the one-pass segment reader and the written-form check. segments_from_text must give
 * exactly the list that reference builds from the general strict parser, on a table of edge cases
 * and on 40000 randomly damaged texts. segments_in_written_form must accept only byte-for-byte
 * output of the writer (segments_to_json then dump_json), and anything it accepts must turn back
 * into the same text.
 */
#include "core/segments_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "common/json.h"
#include "core/meeting_json.h"

namespace qv {
namespace {

// The same rules spelled out on the general strict reader: the one-pass reader must agree with it.
std::vector<Segment> reference(std::string_view text) {
  // All or nothing: a parse failure, a top level that is not an array, or any single bad item
  // gives an empty list, never a partial one.
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  // Only values the parser holds as integers count, whether stored as unsigned or as a
  // non-negative signed value; every other number, including any negative one, makes the item
  // invalid.
  auto count = [](const Json& v) -> std::optional<uint64_t> {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
  };
  std::vector<Segment> out;
  for (const auto& item : *parsed) {
    // Extra keys are ignored, but a missing startMs, endMs or text empties the whole result.
    if (!item.is_object() || !item.contains("startMs") || !item.contains("endMs") || !item.contains("text")) return {};
    auto s = count(item["startMs"]), e = count(item["endMs"]);
    if (!s || !e || !item["text"].is_string()) return {};
    // speaker starts empty, so an absent speaker and "speaker":"" give equal segments; the last
    // case of the table checks that both readers agree on this.
    Segment seg{*s, *e, item["text"].get<std::string>(), ""};
    if (item.contains("speaker")) {
      if (!item["speaker"].is_string()) return {};
      seg.speaker = item["speaker"].get<std::string>();
    }
    out.push_back(seg);
  }
  return out;
}

// Each text must give the same list from both readers: spacing and key order, escapes and
// surrogate pairs, the largest 64-bit count and one past it, -0, a leading zero, an exponent, lone
// surrogates, duplicate keys, a raw tab, trailing commas, a byte-order mark and empty input.
TEST(SegmentsReader, Cases) {
  const char* cases[] = {
      R"([{"startMs":1,"endMs":2,"text":"a","speaker":"1","extra":{"x":[1,2.5e3,true,null,"y"]}}])",
      R"( [ { "text" : "b\u00e9\ud83d\ude00\n\"\\\/" , "endMs" : 4 , "startMs" : 3 } ] )",
      R"([{"startMs":18446744073709551615,"endMs":0,"text":""}])",
      R"([{"startMs":18446744073709551616,"endMs":0,"text":""}])",
      R"([{"startMs":-0,"endMs":0,"text":""}])",
      R"([{"startMs":01,"endMs":0,"text":""}])",
      R"([{"startMs":1e2,"endMs":0,"text":""}])",
      R"([{"startMs":1,"endMs":0,"text":"\ud800"}])",
      R"([{"startMs":1,"endMs":0,"text":"\udc00x"}])",
      R"([{"startMs":1,"endMs":0,"text":"a","extra":{"k":1,"k":2}}])",
      R"([{"startMs":1,"endMs":0,"text":"a	tab"}])",
      R"([{"startMs":1,"endMs":0,"text":"a"},])",
      R"([{"startMs":1,"endMs":0,"text":"a"}]])",
      "\xEF\xBB\xBF[]",
      "[]",
      "",
      "[1]",
      R"([{"startMs":1,"endMs":0,"text":"a","speaker":""}])",
  };
  // Streaming the case into the failure message shows which input disagreed.
  for (const char* c : cases) EXPECT_EQ(segments_from_text(c), reference(c)) << c;
  // Agreement alone would pass if both readers always returned empty, so one case is checked
  // against a literal list.
  EXPECT_EQ(segments_from_text(R"([{"startMs":1,"endMs":2,"text":"caf\u00e9 \ud83d\ude00","speaker":"mic"}])"),
            (std::vector<Segment>{{1, 2, "caf\u00e9 \U0001F600", "mic"}}));
  // A raw 0xff byte is not valid UTF-8, so the whole list must be empty.
  EXPECT_TRUE(segments_from_text("[{\"startMs\":1,\"endMs\":0,\"text\":\"\xff\"}]").empty());
  // 10000 nested arrays inside an ignored key: the reader is expected to return an empty list, not
  // to read through them.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(segments_from_text(R"([{"startMs":1,"endMs":0,"text":"a","x":)" + deep + "}]").empty());
}

// The writer's exact text for a list, used as the reference for the written form.
std::string written(const std::vector<Segment>& segments) { return dump_json(segments_to_json(segments)); }

TEST(SegmentsReader, WrittenFormIsExactlyWhatTheWriterMakes) {
  std::string controls;
  // All 32 control characters, so each of the writer's escapes appears in the form being checked.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // These cover the largest endMs, an empty speaker and an empty text; the writer still writes
  // speaker when it is empty.
  const std::vector<Segment> segments = {
      {0, 900, " Hello, \"you\" \\ a/b", "mic"},
      {900, 18446744073709551615u, "caf\u00e9 \U0001F600 \x7f" + controls, ""},
      {0, 0, "", "2"},
  };
  EXPECT_TRUE(segments_in_written_form(written(segments)));
  EXPECT_TRUE(segments_in_written_form("[]"));
  const std::string one = R"([{"startMs":1,"endMs":2,"text":"a","speaker":"1"}])";
  // ASSERT, because the cases below are built from this text and mean nothing if it is refused.
  ASSERT_TRUE(segments_in_written_form(one));
  // Readable, but not as the writer writes it: these take the reading road.
  for (const std::string& other : {
           // Each of these reads fine but differs from the writer's bytes: spacing, a missing
           // speaker, key order, an extra key, other number spellings, needless escapes, a raw
           // tab, a bad byte, a trailing comma, a truncated or nested text and the empty text.
           std::string(" []"), std::string("[] "), std::string("[ ]"),
           std::string(R"([{"startMs":1,"endMs":2,"text":"a"}])"),
           std::string(R"([{"endMs":2,"startMs":1,"text":"a","speaker":"1"}])"),
           std::string(R"([{"startMs":1,"endMs":2,"text":"a","speaker":"1","x":0}])"),
           std::string(R"([{"startMs":1, "endMs":2,"text":"a","speaker":"1"}])"),
           std::string(R"([{"startMs":01,"endMs":2,"text":"a","speaker":"1"}])"),
           std::string(R"([{"startMs":-0,"endMs":2,"text":"a","speaker":"1"}])"),
           std::string(R"([{"startMs":1.0,"endMs":2,"text":"a","speaker":"1"}])"),
           std::string(R"([{"startMs":18446744073709551616,"endMs":2,"text":"a","speaker":"1"}])"),
           std::string(R"([{"startMs":1,"endMs":2,"text":"a\/b","speaker":"1"}])"),
           std::string(R"([{"startMs":1,"endMs":2,"text":"\u0041","speaker":"1"}])"),
           std::string(R"([{"startMs":1,"endMs":2,"text":"\u001F","speaker":"1"}])"),
           std::string(R"([{"startMs":1,"endMs":2,"text":"\u000a","speaker":"1"}])"),
           std::string(R"([{"startMs":1,"endMs":2,"text":"\u00e9","speaker":"1"}])"),
           std::string("[{\"startMs\":1,\"endMs\":2,\"text\":\"a\tb\",\"speaker\":\"1\"}]"),
           std::string("[{\"startMs\":1,\"endMs\":2,\"text\":\"\xff\",\"speaker\":\"1\"}]"),
           one + ",", one.substr(0, one.size() - 1), std::string("[") + one + "]", std::string(""),
       })
    EXPECT_FALSE(segments_in_written_form(other)) << other;
}

// Random damage to a valid text: both readers must give the same list every time.
TEST(SegmentsReader, AgreesWithTheGeneralReaderOnDamagedText) {
  // A hand-written text, and one in the writer's own form.
  const std::string valid[] = {
      R"([{"startMs":0,"endMs":900,"text":" Hello, \"you\"","speaker":"mic"},)"
      R"({"endMs":2000,"startMs":900,"text":"Bye\u00e9","extra":[1,{"a":null}]},)"
      R"({"startMs":2000,"endMs":3000,"text":"x","speaker":"2"}])",
      written({{0, 900, " Hello, \"you\"\n", "mic"}, {900, 2000, "Bye\u00e9\x01", ""}, {2000, 3000, "x", "2"}}),
  };
  // Mostly JSON punctuation, digits and literal letters, so the damage often leaves the text
  // parseable.
  const std::string alphabet = "[]{}\",:\\0123456789-+.eEtrunfalse \n\"u";
  // A fixed seed makes every run damage the same texts.
  std::mt19937 rng(7);
  int agreed_non_empty = 0, taken_as_written = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string t = valid[i % 2];
    // Between one and three edits per text; each edit inserts, erases or replaces one character.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // pos can equal the size, which only an insert uses; erase and replace skip that position.
      size_t pos = rng() % (t.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t.insert(pos, 1, c); break;
        case 1: if (pos < t.size()) t.erase(pos, 1); break;
        default: if (pos < t.size()) t[pos] = c; break;
      }
    }
    auto got = segments_from_text(t);
    // ASSERT stops at the first disagreement and prints that text.
    ASSERT_EQ(got, reference(t)) << t;
    // Text taken as written must be exactly the writer's text of what it holds.
    if (segments_in_written_form(t)) {
      // A text accepted as written must be exactly what the writer makes from the list read out of
      // it.
      ASSERT_EQ(written(got), t);
      ++taken_as_written;
    }
    agreed_non_empty += !got.empty();
  }
  // Without these counts, damage that left every text unreadable would make the agreement
  // meaningless.
  EXPECT_GT(agreed_non_empty, 100) << "the damage must leave some texts readable";
  EXPECT_GT(taken_as_written, 100) << "and some still in the written form";
}

}  // namespace
}  // namespace qv
