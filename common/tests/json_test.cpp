#include "common/json.h"

#include <gtest/gtest.h>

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
