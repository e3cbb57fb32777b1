#include "core/segments_reader.h"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

// The same rules spelled out on the general strict reader: the one-pass reader must agree with it.
std::vector<Segment> reference(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  auto count = [](const Json& v) -> std::optional<uint64_t> {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
  };
  std::vector<Segment> out;
  for (const auto& item : *parsed) {
    if (!item.is_object() || !item.contains("startMs") || !item.contains("endMs") || !item.contains("text")) return {};
    auto s = count(item["startMs"]), e = count(item["endMs"]);
    if (!s || !e || !item["text"].is_string()) return {};
    Segment seg{*s, *e, item["text"].get<std::string>(), ""};
    if (item.contains("speaker")) {
      if (!item["speaker"].is_string()) return {};
      seg.speaker = item["speaker"].get<std::string>();
    }
    out.push_back(seg);
  }
  return out;
}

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
  for (const char* c : cases) EXPECT_EQ(segments_from_text(c), reference(c)) << c;
  EXPECT_EQ(segments_from_text(R"([{"startMs":1,"endMs":2,"text":"caf\u00e9 \ud83d\ude00","speaker":"mic"}])"),
            (std::vector<Segment>{{1, 2, "caf\u00e9 \U0001F600", "mic"}}));
  EXPECT_TRUE(segments_from_text("[{\"startMs\":1,\"endMs\":0,\"text\":\"\xff\"}]").empty());
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(segments_from_text(R"([{"startMs":1,"endMs":0,"text":"a","x":)" + deep + "}]").empty());
}

// Random damage to a valid text: both readers must give the same list every time.
TEST(SegmentsReader, AgreesWithTheGeneralReaderOnDamagedText) {
  const std::string valid =
      R"([{"startMs":0,"endMs":900,"text":" Hello, \"you\"","speaker":"mic"},)"
      R"({"endMs":2000,"startMs":900,"text":"Bye\u00e9","extra":[1,{"a":null}]},)"
      R"({"startMs":2000,"endMs":3000,"text":"x","speaker":"2"}])";
  const std::string alphabet = "[]{}\",:\\0123456789-+.eEtrunfalse \n\"u";
  std::mt19937 rng(7);
  int agreed_non_empty = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = valid;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % (t.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: t.insert(pos, 1, c); break;
        case 1: if (pos < t.size()) t.erase(pos, 1); break;
        default: if (pos < t.size()) t[pos] = c; break;
      }
    }
    auto got = segments_from_text(t);
    ASSERT_EQ(got, reference(t)) << t;
    agreed_non_empty += !got.empty();
  }
  EXPECT_GT(agreed_non_empty, 100) << "the damage must leave some texts readable";
}

}  // namespace
}  // namespace qv
