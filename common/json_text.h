#pragma once
// Compact JSON text written straight into one buffer, byte for byte as dump_json writes the same
// value built as a tree. The library's answers are written this way: a listing of one-hour
// meetings is tens of megabytes, and as a tree it took many times that and most of the time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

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
  void number(int64_t v);
  void number(uint64_t v);
  // Cuts the text back to its first `n` bytes.
  void truncate(size_t n);

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  char* extend(size_t n);
  void grow(size_t need);

  // malloc'd: past a few hundred kilobytes glibc maps the buffer on its own, so growing it remaps
  // pages instead of copying them, and freeing it hands them back to the system at once.
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The bytes of a JSON string written for `valid_utf8`, quotes included.
size_t json_string_size(std::string_view valid_utf8);

// The first byte from `p` on that a JSON string cannot hold as it is ('"', '\\' or below 0x20),
// or `end`.
const char* find_json_escape(const char* p, const char* end);
// The same, also stopping at every byte from 0x80 on.
const char* find_json_escape_or_non_ascii(const char* p, const char* end);

// The page's form of compact JSON text in UTF-8, as a tree dumped with ASCII escapes comes out:
// every character from U+007F on as \uXXXX (a pair of them beyond U+FFFF), lower-case hex. Hands
// `sink` consecutive pieces; stops early when it answers false. Bytes that are not UTF-8 (our
// writers never produce them) become \ufffd.
bool write_ascii_json(std::string_view utf8_json, const std::function<bool(std::string_view)>& sink);

}  // namespace qv
