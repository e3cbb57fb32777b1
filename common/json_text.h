#pragma once
// Compact JSON text written straight into one buffer, byte for byte as dump_json writes the same
// value built as a tree. The library's answers are written this way: a listing of one-hour
// meetings is tens of megabytes, and as a tree it took many times that and most of the time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

class JsonText {
 public:
  JsonText() = default;
  JsonText(const JsonText& o);
  JsonText& operator=(const JsonText& o);
  JsonText(JsonText&& o) noexcept;
  JsonText& operator=(JsonText&& o) noexcept;
  ~JsonText();

  // Room for `n` bytes in all, so a text whose size is known is written without growing.
  void reserve(size_t n);

  // Text that is already JSON (or a part of it), as it is.
  void raw(std::string_view json);
  void raw(char c);
  // A JSON string of valid UTF-8: only '"', '\\' and U+0000 to U+001F escaped.
  void string(std::string_view valid_utf8);
  // The same for text that check_json_string found plain: copied between its quotes.
  void plain_string(std::string_view plain);
  void number(int64_t v);
  void number(uint64_t v);
  // Cuts the text back to its first `n` bytes.
  void truncate(size_t n);

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  char* extend(size_t n);
  void grow(size_t need);

  void release();

  // Past a megabyte the buffer is pages of its own: growing it remaps them instead of copying the
  // text, and freeing it hands them back to the system at once.
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// The bytes of a JSON string written for `valid_utf8`, quotes included.
size_t json_string_size(std::string_view valid_utf8);

namespace json_detail {
// Sixteen bytes at a time: a transcript is long runs of plain text between rare escapes.
template <bool kStopNonAscii>
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The signed comparison also takes every byte from 0x80 on (they compare as negative).
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (!kStopNonAscii) mask &= ~static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask) return p + __builtin_ctz(mask);
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (kStopNonAscii && c >= 0x80)) return p;
  }
  return end;
}
}  // namespace json_detail

// The first byte from `p` on that a JSON string cannot hold as it is ('"', '\\' or below 0x20),
// or `end`.
inline const char* find_json_escape(const char* p, const char* end) {
  return json_detail::find_special<false>(p, end);
}
// The same, also stopping at every byte from 0x80 on.
inline const char* find_json_escape_or_non_ascii(const char* p, const char* end) {
  return json_detail::find_special<true>(p, end);
}

// One look at a text bound for a JSON string: whether it is valid UTF-8, and whether it goes in
// as it is, with nothing to escape.
struct JsonStringCheck {
  bool valid_utf8 = true;
  bool plain = true;
};
JsonStringCheck check_json_string(std::string_view text);

}  // namespace qv
