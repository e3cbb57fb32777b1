#pragma once
// The meetings being processed, and the stop request of every run working for a meeting. A
// processing job, a transcription or notes on a command's thread, and a deletion in progress each
// watch their meeting while they run; all runs of one meeting share one stop request, which its
// deletion raises once the row is gone, so the outside programs still working for it end. A job
// admitted to transcribe also keeps here the place in the line of turns that its request took
// when it arrived, until the job asks for its turn. Lives under AppState's processing lock; its
// users take that lock, and let a place they take out go only after letting the lock go (the
// lock of the turns is taken under none of AppState's other locks).
#include <cstddef>
#include <map>
#include <stop_token>
#include <string>

#include "common/guarded.h"
#include "core/transcription_turns.h"

namespace qv {

class ProcessingSet {
 public:
  // Whether a processing job runs for `id`.
  bool contains(const std::string& id) const { return jobs_.contains(id); }
  bool empty() const { return jobs_.empty(); }
  // Admits a job for `id`, keeping `place` for it; it watches the meeting as a run of its own until
  // it is erased.
  void insert(const std::string& id, TranscriptionTurns::Place&& place = {});
  // Takes the job out; its place, if it still keeps one, is handed back.
  [[nodiscard]] TranscriptionTurns::Place erase(const std::string& id);
  // The place kept for the job of `id`; an empty one when there is none.
  [[nodiscard]] TranscriptionTurns::Place take_place(const std::string& id);

  // A run of `id` begins: the meeting's stop request, shared with every other run of it.
  std::stop_source watch(const std::string& id);
  // A run of `id` has ended; the request goes with its last run.
  void unwatch(const std::string& id);

  // What the runs of `id` watch; a token that never stops when none runs.
  std::stop_token stop_token(const std::string& id) const;

 private:
  struct Watched {
    std::stop_source stop;
    size_t runs = 0;
  };
  std::map<std::string, TranscriptionTurns::Place> jobs_;
  std::map<std::string, Watched> watched_;
};

// A run of a meeting's work on the caller's thread, watching the meeting from its construction
// to its end. A broken processing lock watches nothing: the run then gets a stop request that is
// never raised, as a job does.
class MeetingWatch {
 public:
  MeetingWatch(Guarded<ProcessingSet>& set, std::string id);
  ~MeetingWatch();
  MeetingWatch(const MeetingWatch&) = delete;
  MeetingWatch& operator=(const MeetingWatch&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  // Raises the stop request of every run of the meeting.
  void stop_all() { stop_.request_stop(); }

 private:
  Guarded<ProcessingSet>& set_;
  std::string id_;
  std::stop_source stop_{std::nostopstate};
};

}  // namespace qv
