/*
 * Checks how a Range header is read against a file size and how the Content-Range value is
 * written.
 */
#include "platform/http_range.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Ends past the file clamp to its last byte, and over-long suffixes start at 0. A start at or past
// the size, a zero suffix or an empty file is unsatisfiable. Reversed, multiple, foreign-unit,
// malformed or overflowing ranges fall back to the whole file.
TEST(Range, ParsesTheFormsAudioElementsSend) {
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeAnswer::Kind kind;
    std::uint64_t first, last;
  } cases[] = {
      {"", 1000, RangeAnswer::Whole, 0, 0},
      {"bytes=0-", 1000, RangeAnswer::Partial, 0, 999},
      {"bytes=0-99", 1000, RangeAnswer::Partial, 0, 99},
      {"bytes=500-5000", 1000, RangeAnswer::Partial, 500, 999},
      {"bytes=-100", 1000, RangeAnswer::Partial, 900, 999},
      {"bytes=-5000", 1000, RangeAnswer::Partial, 0, 999},
      {"Bytes=10-20", 1000, RangeAnswer::Partial, 10, 20},
      {"bytes=1000-", 1000, RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=5-1", 1000, RangeAnswer::Whole, 0, 0},
      {"bytes=0-1,5-6", 1000, RangeAnswer::Whole, 0, 0},
      {"items=0-1", 1000, RangeAnswer::Whole, 0, 0},
      {"bytes=x-1", 1000, RangeAnswer::Whole, 0, 0},
      {"bytes=+1-2", 1000, RangeAnswer::Whole, 0, 0},
      {"bytes=99999999999999999999999-", 1000, RangeAnswer::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Offsets are checked only for partial answers; the other cases list zeros that are not
    // compared.
    if (c.kind == RangeAnswer::Partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(Range, ContentRangeHeader) {
  EXPECT_EQ(content_range(parse_range("bytes=0-99", 1000), 1000), "bytes 0-99/1000");
  // An unsatisfiable answer gives the star form with the full size.
  EXPECT_EQ(content_range(parse_range("bytes=2000-", 1000), 1000), "bytes */1000");
}

}  // namespace
}  // namespace qv
