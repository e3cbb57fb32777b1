#include "notes/piece_batcher.h"

#include <system_error>

namespace qv {

void PieceBatcher::send_locked(std::chrono::steady_clock::time_point at) {
  const std::string joined = std::move(held_);
  held_.clear();
  last_ = at;
  emit_(joined);  // under the lock: two threads never send out of order
}

void PieceBatcher::add(std::string_view piece) {
  if (piece.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  held_.append(piece);
  const auto at = now_();
  if (!last_ || at - *last_ >= interval_) send_locked(at);
}

void PieceBatcher::tick() {
  std::lock_guard<std::mutex> g(mu_);
  if (held_.empty()) return;
  const auto at = now_();
  if (!last_ || at - *last_ >= interval_) send_locked(at);
}

void PieceBatcher::flush() {
  std::lock_guard<std::mutex> g(mu_);
  if (!held_.empty()) send_locked(now_());
}

PieceStream::PieceStream(PieceBatcher::Emit emit, std::chrono::milliseconds interval)
    : batch_(std::move(emit), interval) {
  try {
    ticker_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock<std::mutex> lock(mu_);
      while (!wake_.wait_for(lock, stop, batch_.interval(), [] { return false; }) && !stop.stop_requested()) {
        lock.unlock();
        batch_.tick();
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // No thread: held text then waits for the next piece or the end, as without ticks.
  }
}

void PieceStream::finish() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  batch_.flush();
}

}  // namespace qv
