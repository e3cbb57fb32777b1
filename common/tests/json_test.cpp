#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(StrictJson, RefusesWhatPlainParsingAccepts) {
  EXPECT_TRUE(parse_strict(R"( {"a":1,"b":{"a":2}} )").has_value());
  for (const char* bad : {R"({"a":1,"a":2})", R"({"o":{"k":1,"k":1}})", "\xEF\xBB\xBF{}", "{} x", "{}{}",
                          "", "[1,]"}) {
    EXPECT_FALSE(parse_strict(bad).has_value()) << bad;
  }
}

TEST(StrictJson, ErrorNamesThePosition) {
  auto r = parse_strict("{\n  \"a\": x}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(" at line 2 column"), std::string::npos) << r.error();
}

// `depth` arrays (or objects under the key "a") inside one another around a 1.
std::string nested(size_t depth, bool objects = false) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(StrictJson, RefusesNestingBeyondTheBoundBeforeBuildingAnything) {
  EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth)));
  EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth, true)));
  // Brackets inside strings, escaped quotes among them, are text.
  EXPECT_TRUE(parse_strict("[\"\\\"" + std::string(100000, '[') + "\"]"));
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nested(kMaxJsonDepth + 1), "nested deeper than 256 levels at line 1 column 257"},
      {nested(kMaxJsonDepth + 1, true), "nested deeper than 256 levels at line 1 column 1281"},
      {"{\"x\": \"]]\",\n \"q\": " + nested(200000), "nested deeper than 256 levels at line 2 column 262"},
      // The depth is refused even where the text breaks off later.
      {std::string(200000, '['), "nested deeper than 256 levels at line 1 column 257"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_EQ(r.error(), c.error);
  }
}

// Where outside input is still read without the bound (whisper-cli's output, the engine's
// lines, release listings), the tree is only read in place: parsing and freeing it must not
// recurse once per level.
TEST(PlainJson, ADeepTreeIsParsedAndFreedWithoutRecursion) {
  auto deep = Json::parse(nested(200000), nullptr, false);
  ASSERT_FALSE(deep.is_discarded());
  EXPECT_TRUE(deep.is_array());
}

TEST(StrictJson, DumpKeepsOrderAndEscapesLikeTheStoredFiles) {
  Json j;
  j["z"] = "a/é\x1f\"";
  j["a"] = 1;
  EXPECT_EQ(dump_json(j), "{\"z\":\"a/é\\u001f\\\"\",\"a\":1}");
  j["bad"] = std::string("\xFF");
  EXPECT_NO_THROW(dump_json(j));
}

}  // namespace
}  // namespace qv
