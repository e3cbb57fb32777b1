/*
 * Admitted jobs and MeetingWatch runs each count as one run of their meeting, and the meeting's
 * shared stop source stays while that count is above zero.
 */
#include "core/processing_set.h"

#include <utility>

namespace qv {

void ProcessingSet::insert(const std::string& id, TranscriptionTurns::Place&& place) {
  // Only a newly admitted id watches, so a repeated insert adds no run that no erase would end.
  if (jobs_.try_emplace(id, std::move(place)).second) (void)watch(id);
}

TranscriptionTurns::Place ProcessingSet::erase(const std::string& id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return {};
  TranscriptionTurns::Place place = std::move(it->second);
  jobs_.erase(it);
  unwatch(id);
  return place;
}

TranscriptionTurns::Place ProcessingSet::take_place(const std::string& id) {
  auto it = jobs_.find(id);
  // The job stays admitted; only its place moves out, leaving an empty one behind.
  return it == jobs_.end() ? TranscriptionTurns::Place() : std::move(it->second);
}

std::stop_source ProcessingSet::watch(const std::string& id) {
  Watched& w = watched_[id];
  // The first run creates the entry; with two runs, the entry goes only at the second unwatch.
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
  // A watch made under a broken lock holds no stop state, so it has no run to end.
  if (!stop_.stop_possible()) return;
  auto processing = set_.lock();
  // Under a lock broken meanwhile the entry stays, as a job's id does.
  if (!processing.broken()) processing->unwatch(id_);
}

}  // namespace qv
