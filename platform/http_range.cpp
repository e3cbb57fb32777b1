/*
 * Parses one Range header against a known size into a Whole, Partial or Unsatisfiable answer. It
 * also formats the Content-Range value sent with a Partial or Unsatisfiable answer.
 */
#include "platform/http_range.h"

#include <charconv>

namespace qv {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
// Digits only (no sign, no blanks); false on overflow.
bool parse_u64(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && p == s.data() + s.size();
}
}  // namespace

RangeAnswer parse_range(std::string_view header, std::uint64_t size) {
  RangeAnswer whole;
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return whole;
  for (size_t i = 0; i < kUnit.size(); ++i)
    if ((header[i] | 0x20) != kUnit[i] && header[i] != kUnit[i]) return whole;
  auto ranges = trim(header.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return whole;  // several ranges: send it all
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  auto a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));

  RangeAnswer r;
  r.kind = RangeAnswer::Partial;
  if (a.empty()) {  // the last n bytes
    std::uint64_t n = 0;
    if (!parse_u64(b, n)) return whole;
    if (n == 0 || size == 0) return {RangeAnswer::Unsatisfiable};
    // For size 1000, "bytes=-200" gives 800-999. "bytes=-5000" asks for more than there is and
    // gives all of it, 0-999.
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    return r;
  }
  if (!parse_u64(a, r.first)) return whole;
  if (b.empty()) {
    r.last = size == 0 ? 0 : size - 1;
  } else {
    if (!parse_u64(b, r.last) || r.last < r.first) return whole;
    // An end past the file is clipped: "bytes=0-5000" on 1000 bytes gives 0-999. "bytes=500-100"
    // falls back to Whole one line above.
    if (size > 0 && r.last >= size) r.last = size - 1;
  }
  // A start at or past the end cannot be served and gets 416; every range of an empty file ends up
  // here.
  if (r.first >= size) return {RangeAnswer::Unsatisfiable};
  return r;
}

std::string content_range(const RangeAnswer& r, std::uint64_t size) {
  if (r.kind == RangeAnswer::Unsatisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

}  // namespace qv
