#pragma once
// Unicode character properties and case mapping, from ICU with the root locale, so nothing here
// depends on the C locale of the process.
#include <string>
#include <string_view>

namespace qv {

// Unicode's Alphabetic property.
bool is_alphabetic(char32_t c);

// Unicode's numbers: general category Nd, Nl or No (digits, letter numbers, other numbers).
bool is_numeric(char32_t c);

// Appends the full lower-case form of one code point, which may be several code points
// ('İ' gives "i̇"); a code point without one is appended unchanged.
void append_lower(std::string& out, char32_t c);

// The full lower case of a whole text (a final 'Σ' becomes 'ς'). Invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view s);

}  // namespace qv
