#include "notes/piece_batcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Pieces arriving at the given milliseconds (an empty text stands for a tick), then the end of the
// answer.
std::vector<std::string> joined(const std::vector<std::pair<int, std::string>>& arrivals, int end_ms) {
  std::vector<std::string> events;
  std::chrono::steady_clock::time_point now{};
  PieceBatcher batch([&](const std::string& text) { events.push_back(text); }, 50ms, [&] { return now; });
  for (const auto& [ms, piece] : arrivals) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms);
    if (piece.empty()) batch.tick();
    else batch.add(piece);
  }
  now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(end_ms);
  batch.flush();
  return events;
}

TEST(PieceBatcher, AtMostOneEventPerIntervalEveryCharacterInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> arrivals;
    int end_ms;
    std::vector<std::string> events;
  } cases[] = {
      {"slow pieces go out one by one", {{0, "a"}, {60, "b"}, {200, "c"}}, 300, {"a", "b", "c"}},
      {"a burst is joined and sent once the interval has passed",
       {{0, "a"}, {10, "b"}, {20, "c"}, {50, "d"}, {51, "e"}}, 52, {"a", "bcd", "e"}},
      {"what is held goes out at the end", {{0, "a"}, {1, "b"}, {2, "c"}}, 3, {"a", "bc"}},
      {"a tick sends what is held once the interval has passed", {{0, "a"}, {10, "b"}, {30, ""}, {50, ""}, {60, ""}},
       70, {"a", "b"}},
      {"ticks with nothing held send nothing", {{0, ""}, {100, ""}}, 200, {}},
      {"nothing at all", {}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(c.arrivals, c.end_ms), c.events) << c.name;

  std::vector<std::pair<int, std::string>> flood;
  std::string all;
  for (int i = 0; i < 10000; ++i) {
    flood.emplace_back(i / 10, std::to_string(i) + " ");  // ten pieces a millisecond for a second
    all += flood.back().second;
  }
  const auto events = joined(flood, 1000);
  EXPECT_LE(events.size(), 1000u / 50 + 2);
  std::string seen;
  for (const auto& e : events) seen += e;
  EXPECT_EQ(seen, all);
}

// The stream's own ticks: a held piece goes out while no further piece comes, and nothing is sent
// from the ticking thread after finish().
TEST(PieceStream, AHeldPieceGoesOutWithoutTheNextPiece) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  PieceStream stream([&](const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(text);
    cv.notify_all();
  });
  stream.add("a");
  stream.add("b");  // within the interval: held
  {
    std::unique_lock<std::mutex> g(mu);
    EXPECT_TRUE(cv.wait_for(g, 10s, [&] { return events.size() == 2; }));
  }
  stream.add("c");
  stream.finish();
  std::lock_guard<std::mutex> g(mu);
  std::string all;
  for (const auto& e : events) all += e;
  EXPECT_EQ(all, "abc");
  EXPECT_EQ(events[1], "b");
}

}  // namespace
}  // namespace qv
