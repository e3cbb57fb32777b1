#include "common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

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

constexpr size_t kMapFrom = 1 << 20;
constexpr size_t kPage = 4096;
constexpr size_t kReach = size_t{64} << 30;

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
      capacity_(std::exchange(o.capacity_, 0)), mapped_(std::exchange(o.mapped_, false)) {}

JsonText& JsonText::operator=(JsonText&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

JsonText::~JsonText() { release(); }

void JsonText::release() {
  if (mapped_) ::munmap(data_, capacity_);
  else std::free(data_);
}

void JsonText::reserve(size_t n) {
  if (n <= capacity_) return;
  if (n < kMapFrom) {
    void* p = std::realloc(data_, n);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = n;
    return;
  }
  n = (n + kPage - 1) / kPage * kPage;
  void* p = MAP_FAILED;
  size_t mapped = n;
  if (mapped_) {
    p = ::mremap(data_, capacity_, n, MREMAP_MAYMOVE);
  } else {
    // Address space for any text the library can hold, taken once: growing within it never moves
    // the text (moving split its huge pages, and the next read of each paid for it). Only the
    // pages written are ever memory; where the system will not promise space it need not give,
    // the text gets what it asks for and moves when it grows.
    if (n <= kReach) {
      mapped = kReach;
      p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    if (p == MAP_FAILED) {
      mapped = n;
      p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (p != MAP_FAILED) {
      if (size_) std::memcpy(p, data_, size_);
      std::free(data_);
    }
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Huge pages where the system gives them on request: a listing of the whole library is a
  // gigabyte, and faulting it in page by page cost more than reading it.
  ::madvise(p, mapped, MADV_HUGEPAGE);
  data_ = static_cast<char*>(p);
  capacity_ = mapped;
  mapped_ = true;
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
    const char* q = find_json_escape(p, end);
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
  while ((p = find_json_escape(p, end)) != end) {
    size += short_escape(static_cast<unsigned char>(*p)) ? 1 : 5;
    ++p;
  }
  return size;
}

JsonStringCheck check_json_string(std::string_view s) {
  JsonStringCheck check;
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = find_json_escape_or_non_ascii(p, end)) != end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      check.plain = false;
      ++p;
      continue;
    }
    char32_t cp;
    const size_t n = decode_utf8(s, static_cast<size_t>(p - s.data()), cp);
    if (n == 0) return {false, false};
    p += n;
  }
  return check;
}

void JsonText::plain_string(std::string_view s) {
  char* out = extend(s.size() + 2);
  out[0] = '"';
  if (!s.empty()) std::memcpy(out + 1, s.data(), s.size());
  out[s.size() + 1] = '"';
}

}  // namespace qv
