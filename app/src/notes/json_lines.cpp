#include "notes/json_lines.h"

#include <algorithm>

#include "common/text.h"

namespace qv {

void JsonLineReader::handle(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!fits(line.size(), 0)) return;
  if (!is_valid_utf8(line)) return;
  auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  if (handler_(value) == LineAction::Stop) stopped_ = true;
}

bool JsonLineReader::fits(size_t line_bytes, size_t grace) {
  if (line_bytes <= max_line_bytes_ + grace) return true;
  too_long_ = stopped_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  return false;
}

bool JsonLineReader::feed(std::string_view piece) {
  while (!stopped_ && !piece.empty()) {
    const size_t eol = piece.find('\n');
    // Exact once the line is whole; while it is gathered, its last byte may be a "\r" to drop.
    if (!fits(pending_.size() + std::min(eol, piece.size()), 1)) break;
    if (eol == std::string_view::npos) {
      pending_.append(piece);
      break;
    }
    if (pending_.empty()) {
      handle(piece.substr(0, eol));  // the common case: the whole line lies in this piece
    } else {
      pending_.append(piece.substr(0, eol));
      std::string line = std::move(pending_);
      pending_.clear();
      handle(line);
    }
    piece.remove_prefix(eol + 1);
  }
  return !stopped_;
}

void JsonLineReader::finish() {
  if (stopped_ || pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  handle(line);
}

void read_json_lines(std::string_view body, const JsonLineHandler& handler) {
  JsonLineReader reader(handler);
  if (reader.feed(body)) reader.finish();
}

}  // namespace qv
