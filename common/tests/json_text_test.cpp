#include "common/json_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json.h"

namespace qv {
namespace {

// Strings that stress the writer: every control character, the two escapes, text beyond ASCII, and
// specials on both sides of the sixteen-byte blocks the scanners read.
std::vector<std::string> awkward_strings() {
  std::vector<std::string> out = {"", "plain", "a/b", "\x7f", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                  "\xf0\x9f\x98\x80 smile", "\xe2\x80\xa8 line separator", "\"quoted\" \\ back"};
  for (int c = 0; c < 0x20; ++c) out.push_back(std::string("x") + static_cast<char>(c) + "y");
  std::mt19937 rng(11);
  const std::string pieces[] = {"a", "b c", "\"", "\\", "\n", "\t", std::string(1, '\0'), "\x01", "\x1f",
                                "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "/", " "};
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const size_t n = rng() % 80;
    for (size_t k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    out.push_back(s);
  }
  return out;
}

TEST(JsonText, StringsAndNumbersAreWhatTheTreeDumps) {
  for (const std::string& s : awkward_strings()) {
    JsonText t;
    t.string(s);
    EXPECT_EQ(t.view(), dump_json(Json(s))) << s;
    EXPECT_EQ(json_string_size(s), t.size()) << s;
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
    JsonText t;
    t.number(v);
    EXPECT_EQ(t.view(), dump_json(Json(v)));
  }
  JsonText t;
  t.number(UINT64_MAX);
  EXPECT_EQ(t.view(), dump_json(Json(UINT64_MAX)));
}

TEST(JsonText, GrowsCopiesMovesAndTruncates) {
  JsonText t;
  std::string expected;
  // Past a megabyte the text lives in pages of its own: the copy, the move and the growth across
  // that line keep every byte.
  for (int i = 0; i < 400000; ++i) {
    t.raw("[1,");
    t.raw('2');
    expected += "[1,2";
  }
  EXPECT_EQ(t.view(), expected);
  JsonText copy = t;
  JsonText moved = std::move(t);
  EXPECT_EQ(copy.view(), expected);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_EQ(t.size(), 0u);
  moved.truncate(3);
  EXPECT_EQ(moved.view(), "[1,");
  copy = moved;
  EXPECT_EQ(copy.view(), "[1,");
}

}  // namespace
}  // namespace qv
