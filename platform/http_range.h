#pragma once
// The one HTTP Range form the asset protocol honours ("bytes=a-b", "bytes=a-", "bytes=-n"), so an
// <audio> element can seek in a recording.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct RangeAnswer {
  enum Kind {
    Whole,          // 200: no Range, or one we do not serve (several ranges, another unit, malformed)
    Partial,        // 206 with Content-Range "bytes first-last/size"
    Unsatisfiable,  // 416 with Content-Range "bytes */size"
  } kind = Whole;
  std::uint64_t first = 0, last = 0;  // inclusive; set for Partial
  std::uint64_t length() const { return last - first + 1; }
};

RangeAnswer parse_range(std::string_view header, std::uint64_t size);

// "bytes 0-99/1000" for a Partial answer, "bytes */1000" for an Unsatisfiable one.
std::string content_range(const RangeAnswer& r, std::uint64_t size);

}  // namespace qv
