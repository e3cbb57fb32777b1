/*
 * Encodes and decodes UTF-8 one code point at a time, and builds validation, repair, White_Space
 * trimming and splitting, and ASCII case helpers on top of that. The validation, repair and
 * white-space functions all go through decode_utf8, whose 0 return marks an invalid sequence. Each
 * caller then steps over a single byte and treats it as text, never as space, so malformed input
 * still gives a result rather than an error.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>

namespace qv {

size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte's high bits give the length and keep its payload bits: C3 A9 is two bytes, cp
  // starts at 0x03, and the continuation adds 0x29 to give 0xE9.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The min test rejects overlong forms: C0 80 decodes to 0, which is below 0x80 for a two-byte
  // form, so it returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Example: U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // Most text is ASCII: skip it eight bytes at a time.
    for (uint64_t word; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      // Any byte with its top bit set stops the skip at the start of this word. decode_utf8 then
      // goes on byte by byte from there, and the next outer pass tries the eight-byte skip again.
      if (word & 0x8080808080808080ull) break;
    }
    if (i == s.size()) break;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Each bad byte gets its own U+FFFD. A cut-short E2 82 fails at 0, then 82 alone fails as a
      // stray continuation, giving two replacements.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Length of the White_Space character starting at i, or 0.
size_t space_at(std::string_view s, size_t i) {
  char32_t cp;
  size_t n = decode_utf8(s, i, cp);
  return (n != 0 && is_unicode_space(cp)) ? n : 0;
}

// Length of the White_Space character ending just before `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
  // Tries start points one to four bytes back, and a continuation byte fails to decode. For C2 A0
  // (U+00A0), len 1 fails, and len 2 decodes exactly up to end and counts as space.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t start = end - len;
    char32_t cp;
    if (decode_utf8(s, start, cp) == len) return is_unicode_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n != 0) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
      i += n;
    } else {
      if (!in_word) start = i;
      in_word = true;
      // A non-space advances one byte, so invalid bytes and each byte of a multi-byte letter join
      // the current word.
      ++i;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z fold; the bytes of multi-byte characters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qv
