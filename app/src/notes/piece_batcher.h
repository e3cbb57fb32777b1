#pragma once
// Joins the pieces of one streamed answer into page events at a bounded rate. An engine that
// streams as fast as it can would otherwise queue one event per piece on the page channel; joined,
// the page still gets every character in order, at most one event per interval, and a piece held
// back waits at most about one interval more, also when the engine pauses after it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qv {

inline constexpr std::chrono::milliseconds kPieceEventInterval{50};

// The rule alone, on an injectable clock. Safe to use from several threads; events go out one at a
// time, in order.
class PieceBatcher {
 public:
  using Emit = std::function<void(const std::string& joined)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit PieceBatcher(Emit emit, std::chrono::milliseconds interval = kPieceEventInterval,
                        Now now = std::chrono::steady_clock::now)
      : emit_(std::move(emit)), interval_(interval), now_(std::move(now)) {}

  // The first piece goes out at once; a later one with what is held once the interval has passed
  // since the last event, else it is held.
  void add(std::string_view piece);
  // Sends what is held once the interval has passed since the last event.
  void tick();
  // Sends what is held, if anything: call it when the answer has ended, before any closing event.
  void flush();

  std::chrono::milliseconds interval() const { return interval_; }

 private:
  void send_locked(std::chrono::steady_clock::time_point at);

  Emit emit_;
  std::chrono::milliseconds interval_;
  Now now_;
  std::mutex mu_;
  std::string held_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// A batcher whose held text goes out on time while the engine is silent: a thread ticks it every
// interval until finish(). Events after finish() come from the caller's thread only.
class PieceStream {
 public:
  explicit PieceStream(PieceBatcher::Emit emit, std::chrono::milliseconds interval = kPieceEventInterval);
  ~PieceStream() { finish(); }
  PieceStream(const PieceStream&) = delete;
  PieceStream& operator=(const PieceStream&) = delete;

  void add(std::string_view piece) { batch_.add(piece); }
  // Stops the ticks and sends what is held. Idempotent.
  void finish();

 private:
  PieceBatcher batch_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread ticker_;
};

}  // namespace qv
