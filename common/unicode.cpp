/*
 * Wraps ICU for character properties and lower-casing. UTF-8 input is decoded with decode_utf8 and
 * widened to UTF-16 for ICU, and ICU's UTF-16 output is turned back into UTF-8 through
 * append_utf8. Case mapping uses the root locale. unicode_lower maps the whole text in one call,
 * so context rules such as final sigma apply, while append_lower maps one code point on its own.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "common/text.h"

namespace qv {
namespace {

// UTF-16 to UTF-8, code point by code point (ICU's output is always well formed).
void append_utf16(std::string& out, const UChar* s, int32_t n) {
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(s, i, n, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
}

}  // namespace

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    return;
  }
  UChar src[2];
  int32_t n = 0;
  UBool error = false;
  // U16_APPEND reports an error for a value it cannot encode. That value goes through append_utf8,
  // which writes U+FFFD for anything beyond U+10FFFF.
  U16_APPEND(src, n, 2, static_cast<UChar32>(c), error);
  if (error) {
    append_utf8(out, c);
    return;
  }
  // A single code point lower-cases to at most three (SpecialCasing.txt).
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t m = u_strToLower(dst, 8, src, n, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  append_utf16(out, dst, m);
}

std::string unicode_lower(std::string_view s) {
  std::vector<UChar> src;
  src.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len = decode_utf8(s, i, c);
    if (len == 0) {
      c = 0xFFFD;
      len = 1;
    }
    i += len;
    // The decoder gives no surrogates and nothing beyond U+10FFFF.
    UChar units[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(units, n, static_cast<UChar32>(c));
    src.insert(src.end(), units, units + n);
  }
  UErrorCode status = U_ZERO_ERROR;
  const int32_t src_len = static_cast<int32_t>(src.size());
  // A first call with no buffer only measures. ICU reports U_BUFFER_OVERFLOW_ERROR together with
  // the needed length, and that is not treated as a failure here.
  int32_t need = u_strToLower(nullptr, 0, src.data(), src_len, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(s);
  // One unit more than needed leaves room for ICU's terminating NUL.
  std::vector<UChar> dst(static_cast<size_t>(need) + 1);
  status = U_ZERO_ERROR;
  need = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  append_utf16(out, dst.data(), need);
  return out;
}

}  // namespace qv
