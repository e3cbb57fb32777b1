#pragma once
// Joins the pieces of one streamed answer into page events at a bounded rate. An engine that
// streams as fast as it can would otherwise queue one event per piece on the page channel; joined,
// the page still gets every character in order, at most one event per interval.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::chrono::milliseconds kPieceEventInterval{50};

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
  // Sends what is held, if anything: call it when the answer has ended, before any closing event.
  void flush();

 private:
  void send(std::chrono::steady_clock::time_point at);

  Emit emit_;
  std::chrono::milliseconds interval_;
  Now now_;
  std::string held_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace qv
