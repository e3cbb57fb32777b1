#include "core/processing_set.h"

#include <utility>

namespace qv {

void ProcessingSet::insert(const std::string& id) {
  if (jobs_.insert(id).second) (void)watch(id);
}

void ProcessingSet::erase(const std::string& id) {
  if (jobs_.erase(id) > 0) unwatch(id);
}

std::stop_source ProcessingSet::watch(const std::string& id) {
  Watched& w = watched_[id];
  ++w.runs;
  return w.stop;
}

void ProcessingSet::unwatch(const std::string& id) {
  auto it = watched_.find(id);
  if (it != watched_.end() && --it->second.runs == 0) watched_.erase(it);
}

std::stop_token ProcessingSet::stop_token(const std::string& id) const {
  auto it = watched_.find(id);
  return it == watched_.end() ? std::stop_token() : it->second.stop.get_token();
}

MeetingWatch::MeetingWatch(Guarded<ProcessingSet>& set, std::string id) : set_(set), id_(std::move(id)) {
  auto processing = set_.lock();
  if (!processing.broken()) stop_ = processing->watch(id_);
}

MeetingWatch::~MeetingWatch() {
  if (!stop_.stop_possible()) return;
  auto processing = set_.lock();
  // Under a lock broken meanwhile the entry stays, as a job's id does.
  if (!processing.broken()) processing->unwatch(id_);
}

}  // namespace qv
