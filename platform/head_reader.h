#pragma once
// The first stage of our small HTTP servers: the heads of requests on many connections are read at
// once on one thread, each within a deadline for the whole head, and each complete head is handed
// on. So a client that sends its head slowly, or not at all, costs a descriptor and a little
// memory for a few seconds, never a serving thread: at most `max_waiting` heads are read at once,
// and a new connection pushes out the one that has waited longest.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "platform/http_wire.h"

namespace qv {

struct HeadReaderOptions {
  std::chrono::milliseconds head_limit = std::chrono::seconds(3);  // from the connection's arrival
  std::size_t max_waiting = 64;
  Clock* clock = &real_clock();
};

class HeadReader {
 public:
  // Runs on the reader's thread, so it must not block: the connection and its request, or the
  // status to refuse it with (400, 431). The body, if any, is left unread.
  using OnHead = std::function<void(UniqueFd connection, std::expected<HttpRequest, int> request)>;

  // The error is the system's text.
  static std::expected<std::unique_ptr<HeadReader>, std::string> start(HeadReaderOptions options, OnHead on_head);
  // Stops and closes every connection whose head is still incomplete.
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // Takes a new connection; any thread.
  void add(UniqueFd connection);

 private:
  struct Waiting {
    UniqueFd fd;
    std::string received;
    Clock::SteadyTime deadline;
  };

  HeadReader() = default;
  void loop();
  bool take_new();  // false once stopping
  void read_ready(Waiting& w);
  std::chrono::milliseconds poll_timeout() const;

  HeadReaderOptions options_;
  OnHead on_head_;
  UniqueFd wake_;
  std::mutex mu_;  // guards the two below
  std::vector<UniqueFd> arrived_;
  bool stopping_ = false;
  std::deque<Waiting> waiting_;  // the thread's own, oldest first
  std::thread thread_;
};

}  // namespace qv
