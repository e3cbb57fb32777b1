#pragma once
// JSON helpers on top of nlohmann. `ordered_json` keeps key order, which stored files and
// the page's payloads rely on.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::ordered_json;

// Arrays and objects the strict reader takes inside one another. Nothing we read needs more than a
// handful; copying, comparing or writing a tree recurses once per level, so a hostile document
// nested hundreds of thousands deep would overflow the stack of whoever touches it.
inline constexpr size_t kMaxJsonDepth = 256;

// Strict reader: exactly one JSON value with only white space around it, no leading byte-order
// mark, no object holding the same key twice (nlohmann alone keeps the last one silently), and no
// nesting deeper than kMaxJsonDepth ("nested deeper than 256 levels at line L column C", found
// before any tree is built). The error is `json_error_text` of what went wrong.
std::expected<Json, std::string> parse_strict(std::string_view text);

// The reader's message, then " at line L column C" when the error has a position.
std::string json_error_text(const nlohmann::json::exception& e);

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump_json(const Json& j);

// Indented by two spaces, no final newline; invalid UTF-8 replaced.
std::string dump_json_pretty(const Json& j);

}  // namespace qv
