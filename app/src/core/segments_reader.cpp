// The reader of a meeting's stored `segments_json`. Listing the library reads it for every
// meeting, and an hour of speech is some 100 KB of it, so it reads the text in one pass straight
// into Segments instead of building a JSON tree first. It is as strict as the general reader:
// valid JSON only, no repeated key in any object, nothing after the array.
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/segments_reader.h"

#include "common/json_text.h"
#include "common/text.h"

namespace qv {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<std::vector<Segment>> segments() {
    std::vector<Segment> out;
    skip_ws();
    if (!eat('[')) return std::nullopt;
    skip_ws();
    if (!eat(']')) {
      for (;;) {
        skip_ws();
        Segment seg;
        if (!segment(seg)) return std::nullopt;
        out.push_back(std::move(seg));
        skip_ws();
        if (eat(']')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    skip_ws();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  static constexpr int kMaxDepth = 256;

  bool segment(Segment& seg) {
    bool has_start = false, has_end = false, has_text = false;
    std::vector<std::string> keys;
    auto member = [&](const std::string& key) {
      if (key == "startMs") return has_start = count(seg.start_ms);
      if (key == "endMs") return has_end = count(seg.end_ms);
      if (key == "text") return has_text = string(&seg.text);
      if (key == "speaker") return string(&seg.speaker);
      return value(1);
    };
    if (!object(keys, member)) return false;
    return has_start && has_end && has_text;
  }

  // An object whose members `member` reads; a key given twice fails.
  template <class Member>
  bool object(std::vector<std::string>& keys, Member&& member) {
    if (!eat('{')) return false;
    skip_ws();
    if (eat('}')) return true;
    for (;;) {
      skip_ws();
      std::string key;
      if (!string(&key)) return false;
      for (const auto& k : keys)
        if (k == key) return false;
      keys.push_back(key);
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      if (!member(keys.back())) return false;
      skip_ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // Any JSON value, checked and dropped.
  bool value(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return string(nullptr);
    if (c == '{') {
      std::vector<std::string> keys;
      return object(keys, [&](const std::string&) { return value(depth + 1); });
    }
    if (c == '[') {
      ++i_;
      skip_ws();
      if (eat(']')) return true;
      for (;;) {
        skip_ws();
        if (!value(depth + 1)) return false;
        skip_ws();
        if (eat(']')) return true;
        if (!eat(',')) return false;
      }
    }
    if (literal("true") || literal("false") || literal("null")) return true;
    bool integral;
    return number(integral);
  }

  // startMs and endMs: a non-negative integer that fits 64 bits unsigned.
  bool count(uint64_t& out) {
    const size_t begin = i_;
    bool integral = false;
    if (!number(integral) || !integral) return false;
    std::string_view digits = s_.substr(begin, i_ - begin);
    if (digits.front() == '-') {
      // Only -0 is a non-negative integer.
      if (digits != "-0") return false;
      out = 0;
      return true;
    }
    uint64_t v = 0;
    for (char d : digits) {
      uint64_t digit = static_cast<uint64_t>(d - '0');
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    out = v;
    return true;
  }

  // JSON number grammar; `integral` when it has neither fraction nor exponent.
  bool number(bool& integral) {
    const size_t begin = i_;
    eat('-');
    if (eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    integral = true;
    if (eat('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (eat('e') || eat('E')) {
      integral = false;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return i_ > begin;
  }

  bool digits() {
    const size_t begin = i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return i_ > begin;
  }

  // A JSON string; the text around it is already known to be valid UTF-8.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      // Copy the plain run up to the next quote, backslash or control character at once.
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
      if (out) out->append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  bool hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The checker of the written form: a cursor over the text that only moves forward.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool check() {
    if (!eat("[")) return false;
    if (eat("]")) return p_ == end_;
    do {
      if (!eat("{\"startMs\":") || !count() || !eat(",\"endMs\":") || !count() || !eat(",\"text\":") ||
          !string() || !eat(",\"speaker\":") || !string() || !eat("}"))
        return false;
    } while (eat(","));
    return eat("]") && p_ == end_;
  }

 private:
  bool eat(std::string_view literal) {
    if (static_cast<size_t>(end_ - p_) < literal.size() || std::memcmp(p_, literal.data(), literal.size()) != 0)
      return false;
    p_ += literal.size();
    return true;
  }

  // A plain decimal that fits 64 bits unsigned: "0", or no leading zero.
  bool count() {
    const char* begin = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const auto digits = static_cast<size_t>(p_ - begin);
    if (digits == 0 || (digits > 1 && *begin == '0') || digits > 20) return false;
    return digits < 20 || std::string_view(begin, digits) <= "18446744073709551615";
  }

  // A string as the writer escapes it: '"', '\\' and the controls, each its one way.
  bool string() {
    if (!eat("\"")) return false;
    for (;;) {
      p_ = find_json_escape_or_non_ascii(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        char32_t cp;
        const size_t n = decode_utf8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\' || end_ - p_ < 2) return false;  // a raw control character
      const char e = p_[1];
      p_ += 2;
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      // \u00xx, lower-case, only for the controls without a short escape.
      if (e != 'u' || end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0' || (p_[2] != '0' && p_[2] != '1')) return false;
      const char low = p_[3];
      int v = (p_[2] - '0') * 16;
      if (low >= '0' && low <= '9') v += low - '0';
      else if (low >= 'a' && low <= 'f') v += low - 'a' + 10;
      else return false;
      if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return false;
      p_ += 4;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool segments_in_written_form(std::string_view text) { return WrittenForm(text).check(); }

std::vector<Segment> segments_from_utf8_text(std::string_view text) {
  auto read = Reader(text).segments();
  return read ? std::move(*read) : std::vector<Segment>{};
}

std::vector<Segment> segments_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  return segments_from_utf8_text(text);
}

}  // namespace qv
