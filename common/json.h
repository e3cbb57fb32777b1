#pragma once
// JSON helpers on top of nlohmann. `ordered_json` keeps key order, which stored files and
// the page's payloads rely on.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::ordered_json;

// Strict reader: exactly one JSON value with only white space around it, no leading byte-order
// mark, and no object holding the same key twice (nlohmann alone keeps the last one silently).
// The error is `json_error_text` of what went wrong.
std::expected<Json, std::string> parse_strict(std::string_view text);

// The reader's message, then " at line L column C" when the error has a position.
std::string json_error_text(const nlohmann::json::exception& e);

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump_json(const Json& j);

// Indented by two spaces, no final newline; invalid UTF-8 replaced.
std::string dump_json_pretty(const Json& j);

}  // namespace qv
