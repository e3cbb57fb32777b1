#pragma once
// The reader of the local engine's streamed answers: one JSON value per line. The HTTP client
// pushes the body in pieces as they arrive; each complete line is handled at once, so a streamed
// piece reaches the page without waiting for the next one.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

enum class LineAction { GoOn, Stop };

// No engine line comes near this: a longer one is refused, not gathered.
inline constexpr size_t kMaxEngineLineBytes = size_t{1} << 20;
using JsonLineHandler = std::function<LineAction(const nlohmann::json& value)>;

// A line ends at "\n"; a "\r" before it is dropped. Lines split across pieces or longer than any
// buffer are assembled whole, up to `max_line_bytes`: a longer line stops the reading, unhandled.
// Lines that are not valid UTF-8 or do not parse as one JSON value (empty ones included) are
// skipped.
class JsonLineReader {
 public:
  explicit JsonLineReader(JsonLineHandler handler, size_t max_line_bytes = kMaxEngineLineBytes)
      : handler_(std::move(handler)), max_line_bytes_(max_line_bytes) {}

  // The next piece of the body. False once the handler has said stop or a line was too long:
  // read nothing more.
  bool feed(std::string_view piece);
  // The end of the body: the last line counts even without its "\n".
  void finish();
  bool stopped() const { return stopped_; }
  // Whether a line longer than the bound ended the reading.
  bool line_too_long() const { return too_long_; }

 private:
  void handle(std::string_view line);
  bool fits(size_t line_bytes, size_t grace);

  JsonLineHandler handler_;
  size_t max_line_bytes_;
  std::string pending_;  // the start of a line whose end has not arrived yet
  bool stopped_ = false;
  bool too_long_ = false;
};

// A whole body at once.
void read_json_lines(std::string_view body, const JsonLineHandler& handler);

}  // namespace qv
