#pragma once
// A first-in-first-out channel between threads, bounded or not, with a sending and a receiving
// end. Senders may be copied; the channel is disconnected for the receiver once every sender is
// gone and the queue is empty. Closing (or dropping) the receiver wakes every sender that waits
// for room, and every later send fails: a producer blocked on a full channel can always be ended.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/clock.h"

namespace qv {

enum class RecvError { empty, timeout, disconnected };
enum class SendResult { ok, full, closed };

namespace channel_detail {

template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t capacity;
  size_t senders = 0;
  bool receiver_open = true;
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits for room (on `clock`, where a test can see it wait). False when the receiver is gone
  // (the value is dropped).
  bool send(T value, Clock& clock = real_clock()) {
    if (!state_) return false;
    std::unique_lock<std::mutex> g(state_->mutex);
    clock.wait_until(g, state_->not_full, Clock::SteadyTime::max(),
                     [&] { return !state_->receiver_open || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_open) return false;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return true;
  }

  // Never waits: a full channel or a closed receiver drops the value.
  SendResult try_send(T value) {
    if (!state_) return SendResult::closed;
    std::lock_guard<std::mutex> g(state_->mutex);
    if (!state_->receiver_open) return SendResult::closed;
    if (state_->queue.size() >= state_->capacity) return SendResult::full;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return SendResult::ok;
  }

  // Drops this end; the receiver sees the channel disconnected once every sender is gone.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard<std::mutex> g(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::disconnected);
    std::lock_guard<std::mutex> g(state_->mutex);
    return pop_locked();
  }

  // Waits until a value arrives, every sender is gone (disconnected) or `clock` reaches the deadline.
  std::expected<T, RecvError> recv_until(Clock::SteadyTime deadline, Clock& clock = real_clock()) {
    if (!state_) return std::unexpected(RecvError::disconnected);
    std::unique_lock<std::mutex> g(state_->mutex);
    bool ready = clock.wait_until(g, state_->not_empty, deadline,
                                  [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return std::unexpected(RecvError::timeout);
    return pop_locked();
  }

  // Waits without a limit.
  std::expected<T, RecvError> recv() { return recv_until(Clock::SteadyTime::max()); }

  // Drops the queued values, fails every later send and wakes the senders waiting for room.
  void close() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      state_->receiver_open = false;
      state_->queue.clear();
      state_->not_full.notify_all();
    }
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}

  std::expected<T, RecvError> pop_locked() {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::disconnected : RecvError::empty);
    }
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

inline constexpr size_t unbounded = std::numeric_limits<size_t>::max();

// A channel with room for `capacity` values (`unbounded`: no limit, sends never wait).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qv
