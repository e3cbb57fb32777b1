#pragma once
// UTF-8 text helpers. White space here is Unicode's White_Space property, not the C locale's
// isspace: transcripts and search queries arrive with no-break spaces and ideographic spaces.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

bool is_valid_utf8(std::string_view s);

// Decodes the code point starting at s[i] into `out`; returns its length in bytes, or 0 when the
// bytes there are not valid UTF-8 (overlong, surrogate, cut short, beyond U+10FFFF).
size_t decode_utf8(std::string_view s, size_t i, char32_t& out);

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or a value beyond U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Replaces every invalid UTF-8 sequence with U+FFFD, so outside text can always be written as JSON.
std::string to_valid_utf8(std::string_view s);

// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// Trims White_Space at both ends. Invalid UTF-8 bytes count as text, never as space.
std::string_view trim_ws(std::string_view s);

// Nothing but White_Space (or nothing at all).
inline bool is_blank(std::string_view s) { return trim_ws(s).empty(); }

// Splits at runs of White_Space; no empty pieces.
std::vector<std::string_view> split_ws(std::string_view s);

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

}  // namespace qv
