#include "notes/piece_batcher.h"

namespace qv {

void PieceBatcher::send(std::chrono::steady_clock::time_point at) {
  const std::string joined = std::move(held_);
  held_.clear();
  last_ = at;
  emit_(joined);
}

void PieceBatcher::add(std::string_view piece) {
  if (piece.empty()) return;
  held_.append(piece);
  const auto at = now_();
  if (!last_ || at - *last_ >= interval_) send(at);
}

void PieceBatcher::flush() {
  if (!held_.empty()) send(now_());
}

}  // namespace qv
