/*
 * Keeps a bounded list of the connections being answered, each with the time its peer last took
 * data. take adds an entry, evicting the idlest one when the list is full. A Place's destructor
 * removes its entry and wakes cut_all, while progress refreshes its time. All shared state is
 * guarded by mu_.
 */
#include "platform/serving_slots.h"

#include <sys/socket.h>

#include <algorithm>

namespace qv {

std::unique_ptr<ServingSlots::Place> ServingSlots::take(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  // E.g. with count 2 and entries last progressing at 1 s and 5 s, the 1 s one is shut down and
  // removed. Its Place later erases by id and finds nothing.
  if (!entries_.empty() && entries_.size() >= count_) {
    auto idlest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.last_progress < b.last_progress; });
    // Its serving thread still owns the descriptor: it closes it once its send fails, after its
    // place (under this lock) is gone.
    ::shutdown(idlest->fd, SHUT_RDWR);
    entries_.erase(idlest);
  }
  entries_.push_back({++next_id_, fd, clock_.steady_now()});
  return std::unique_ptr<Place>(new Place(*this, next_id_));
}

void ServingSlots::cut_all(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  for (const auto& e : entries_) ::shutdown(e.fd, SHUT_RDWR);
  released_.wait_for(g, limit, [this] { return entries_.empty(); });
}

ServingSlots::Place::~Place() {
  std::lock_guard<std::mutex> g(slots_.mu_);
  std::erase_if(slots_.entries_, [this](const Entry& e) { return e.id == id_; });
  slots_.released_.notify_all();
}

void ServingSlots::Place::progress() {
  const auto now = slots_.clock_.steady_now();
  std::lock_guard<std::mutex> g(slots_.mu_);
  for (auto& e : slots_.entries_)
    if (e.id == id_) e.last_progress = now;
}

}  // namespace qv
