#include "common/json.h"

#include <cstdio>
#include <optional>
#include <set>
#include <vector>

namespace qv {
namespace {

// nlohmann reports the byte offset of a parse error; lines and columns are counted from it.
struct Position {
  size_t line = 1;
  size_t column = 0;
};

Position position_of(std::string_view text, size_t byte) {
  Position p;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// nlohmann's what() starts with "[json.exception.parse_error.101] "; the page shows only the message.
std::string bare_message(const nlohmann::json::exception& e) {
  std::string msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

std::string at_position(std::string_view text, size_t byte) {
  const Position p = position_of(text, byte);
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column + 1);
}

// The offset of the first "[" or "{" that opens a level beyond kMaxJsonDepth. Brackets inside
// strings do not count; on text that is not JSON the count may be off, but only past the point
// where the parser itself stops, so it never lets a deeper tree through.
std::optional<size_t> too_deep_at(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string json_error_text(const nlohmann::json::exception& e) { return bare_message(e); }

std::expected<Json, std::string> parse_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("unexpected byte-order mark at line 1 column 1");
  if (auto deep = too_deep_at(text))
    return std::unexpected("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels" +
                           at_position(text, *deep));
  // One set of seen keys per open object; the callback sees keys before their values.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  std::string duplicate_key;
  auto callback = [&](int /*depth*/, nlohmann::ordered_json::parse_event_t ev, Json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    switch (ev) {
      case E::object_start:
        seen.emplace_back();
        break;
      case E::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case E::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = true;
          duplicate_key = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                         /*ignore_comments=*/false);
    if (duplicate) return std::unexpected("duplicate field `" + duplicate_key + "`");
    return j;
  } catch (const nlohmann::json::parse_error& e) {
    std::string msg = bare_message(e);
    // Replace nlohmann's "at line L, column C: " prefix with the trailing position form.
    const std::string prefix = "parse error";
    auto colon = msg.find(": ");
    std::string detail = msg;
    if (msg.starts_with(prefix) && colon != std::string::npos) {
      // "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'x'"
      detail = msg.substr(colon + 2);
    }
    return std::unexpected(detail + at_position(text, e.byte == 0 ? 0 : e.byte - 1));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(bare_message(e));
  }
}

std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace qv
