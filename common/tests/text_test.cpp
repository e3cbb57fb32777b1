/*
 * Checks the UTF-8 helpers: validity refuses overlong, surrogate and truncated sequences, bad
 * bytes are replaced, and trimming and splitting use Unicode White_Space rather than ASCII spaces
 * alone.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain é 日本 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  hi\t\n", "hi"},
      {"\xC2\xA0hi\xE3\x80\x80", "hi"},          // no-break space, ideographic space
      {"\xE2\x80\xA8 x \xC2\x85", "x"},          // line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out) << c.in;
}

TEST(Text, SplitAtRuns) {
  // Two no-break spaces in a row count as one separator, and the leading and trailing runs add no
  // empty parts.
  auto parts = split_ws(" budget\xC2\xA0\xC2\xA0Q3\tplan ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "budget");
  EXPECT_EQ(parts[1], "Q3");
  EXPECT_EQ(parts[2], "plan");
  // Input made only of white space gives no parts at all.
  EXPECT_TRUE(split_ws(" \t ").empty());
}

}  // namespace
}  // namespace qv
