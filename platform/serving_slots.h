#pragma once
// The places of a small server's requests being answered: at most `count` at once. When all are
// taken, the one whose peer has taken nothing for the longest gives its place to the new request:
// its connection is shut down, and its serving thread ends at its next send. A media element that
// was paused keeps its connection open without reading, and reopens with a Range when it plays on,
// so cutting it costs nothing; and clients that stop reading cannot keep a new request out.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace qv {

class ServingSlots {
 public:
  ServingSlots(std::size_t count, Clock& clock) : count_(count), clock_(clock) {}

  // One request's place; released when destroyed, which must come before its connection closes.
  class Place {
   public:
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    // The peer has taken some of the answer.
    void progress();

   private:
    friend class ServingSlots;
    Place(ServingSlots& slots, std::uint64_t id) : slots_(slots), id_(id) {}
    ServingSlots& slots_;
    std::uint64_t id_;
  };

  // A place for the request on connection `fd` (which the caller keeps owning); never refused.
  std::unique_ptr<Place> take(int fd);
  // Shuts down every connection that holds a place and waits, up to `limit`, until each place is
  // released: a server that stops leaves no thread behind that still reads its clock.
  void cut_all(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::uint64_t id;
    int fd;
    Clock::SteadyTime last_progress;
  };

  const std::size_t count_;
  Clock& clock_;
  std::mutex mu_;  // guards what follows
  std::condition_variable released_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

}  // namespace qv
