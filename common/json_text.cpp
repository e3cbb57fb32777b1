#include "common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"

namespace qv {
namespace {

// The two-character escapes nlohmann writes; every other byte below 0x20 is \u00xx.
char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Sixteen bytes at a time: a transcript is long runs of plain text between rare escapes.
template <bool kStopNonAscii>
const char* find_special(const char* p, const char* end) {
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

// The first byte from U+007F on (DEL or any byte of a longer character).
const char* find_beyond_ascii(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, del)));
    if (mask) return p + __builtin_ctz(mask);
  }
#endif
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p) >= 0x7F) return p;
  return end;
}

void put_u_escape(char* out, uint32_t unit) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = kHex[(unit >> 12) & 0xF];
  out[3] = kHex[(unit >> 8) & 0xF];
  out[4] = kHex[(unit >> 4) & 0xF];
  out[5] = kHex[unit & 0xF];
}

}  // namespace

JsonText::JsonText(const JsonText& o) {
  reserve(o.size_);
  if (o.size_) std::memcpy(data_, o.data_, o.size_);
  size_ = o.size_;
}

JsonText& JsonText::operator=(const JsonText& o) {
  if (this != &o) *this = JsonText(o);
  return *this;
}

JsonText::JsonText(JsonText&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

JsonText& JsonText::operator=(JsonText&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

JsonText::~JsonText() { std::free(data_); }

void JsonText::reserve(size_t n) {
  if (n <= capacity_) return;
  void* p = std::realloc(data_, n);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = n;
}

void JsonText::grow(size_t need) { reserve(std::max(need, capacity_ + capacity_ / 2 + 64)); }

char* JsonText::extend(size_t n) {
  if (capacity_ - size_ < n) grow(size_ + n);
  char* at = data_ + size_;
  size_ += n;
  return at;
}

void JsonText::raw(std::string_view json) {
  if (!json.empty()) std::memcpy(extend(json.size()), json.data(), json.size());
}

void JsonText::raw(char c) { *extend(1) = c; }

void JsonText::string(std::string_view s) {
  raw('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* q = find_special<false>(p, end);
    raw(std::string_view(p, static_cast<size_t>(q - p)));
    if (q == end) break;
    const auto c = static_cast<unsigned char>(*q);
    if (char e = short_escape(c)) {
      char* out = extend(2);
      out[0] = '\\';
      out[1] = e;
    } else {
      put_u_escape(extend(6), c);
    }
    p = q + 1;
  }
  raw('"');
}

void JsonText::number(int64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  raw(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

void JsonText::number(uint64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  raw(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

void JsonText::truncate(size_t n) {
  if (n < size_) size_ = n;
}

size_t json_string_size(std::string_view s) {
  size_t size = s.size() + 2;
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = find_special<false>(p, end)) != end) {
    size += short_escape(static_cast<unsigned char>(*p)) ? 1 : 5;
    ++p;
  }
  return size;
}

const char* find_json_escape(const char* p, const char* end) { return find_special<false>(p, end); }

const char* find_json_escape_or_non_ascii(const char* p, const char* end) { return find_special<true>(p, end); }

bool write_ascii_json(std::string_view text, const std::function<bool(std::string_view)>& sink) {
  // Escapes are gathered in a small buffer; long plain runs go to the sink as they are.
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kDirect = 16 * 1024;
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return true;
    bool ok = sink(pending);
    pending.clear();
    return ok;
  };
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* q = find_beyond_ascii(p, end);
    const auto run = static_cast<size_t>(q - p);
    if (run >= kDirect) {
      if (!flush() || !sink(std::string_view(p, run))) return false;
    } else {
      pending.append(p, run);
    }
    if (q == end) break;
    char32_t cp;
    size_t n = decode_utf8(text, static_cast<size_t>(q - text.data()), cp);
    char escape[12];
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (cp <= 0xFFFF) {
      put_u_escape(escape, cp);
      pending.append(escape, 6);
    } else {
      put_u_escape(escape, 0xD7C0 + (cp >> 10));
      put_u_escape(escape + 6, 0xDC00 + (cp & 0x3FF));
      pending.append(escape, 12);
    }
    p = q + n;
    if (pending.size() >= kChunk && !flush()) return false;
  }
  return flush();
}

}  // namespace qv
