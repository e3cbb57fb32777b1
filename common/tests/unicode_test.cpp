/*
 * Checks the alphabetic and numeric property lookups and the lower-casing that appends UTF-8 for
 * one code point or a whole string.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Unicode, Properties) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'ß'));
  EXPECT_TRUE(is_alphabetic(U'日'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_FALSE(is_alphabetic(0x0301));  // combining acute accent
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'½'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));
  EXPECT_FALSE(is_numeric(U'x'));
}

TEST(Unicode, LowerCase) {
  std::string one;
  // One code point can lower to more than one: this one appends an i followed by a combining mark.
  append_lower(one, U'İ');
  EXPECT_EQ(one, "i\xCC\x87");
  // Sigma lowers to the same letter even at the end of a word, as ΟΔΟΣ shows.
  append_lower(one, U'Σ');
  EXPECT_EQ(one, "i\xCC\x87σ");
  const std::pair<const char*, const char*> cases[] = {
      {"ÁRBOL Ñandú", "árbol ñandú"}, {"ΟΔΟΣ", "οδος"}, {"STRASSE ẞ", "strasse ß"}, {"a\xFF", "a\xEF\xBF\xBD"}, {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

}  // namespace
}  // namespace qv
