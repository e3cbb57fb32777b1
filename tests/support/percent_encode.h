#pragma once
// A path as the page's encodeURIComponent gives it, for tests that ask for files of the asset scope.
#include <cctype>
#include <string>
#include <string_view>

namespace qv::test {

inline std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace qv::test
