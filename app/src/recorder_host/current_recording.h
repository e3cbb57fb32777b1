#pragma once
// What the page is shown of the recording the recorder holds: where it goes, when it began, its
// sources, what the recorder warned of and the sources it lost, the error that ended its writing,
// and whether a stop is under way. A page that starts while a recording runs (its process ended and
// the window showed it again) learns it from boot_plan and opens on it, instead of showing a
// recorder at rest that records all the same, or one that records well when it does not.
//
// It has a lock of its own: the recorder lock is held through a whole recorder command (up to 20 s
// and more), which a page starting up must not wait for. Each change is made together with the
// page event that tells of it, under this lock, and a snapshot is answered under it too: answers
// and events reach the page in the order they are queued, so a page that listens before it asks
// gets a snapshot holding every change before it and the event of every change after it. Nothing
// that runs under this lock waits: it only queues for the page.
//
// Lock order: taken alone, or under the recorder lock; never together with the reply slot's or the
// library's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/recorder_protocol.h"
#include "platform/shell.h"

namespace qv {

struct Meeting;

struct RunningRecording {
  std::string path;        // the file, as this program names it (the meeting's `wav_path` once kept)
  int64_t started_ms = 0;  // when the recorder said it started, in milliseconds since the epoch
  std::vector<rec::Source> sources;  // those the recorder opened
  std::vector<rec::SourceLost> lost;  // in the order lost; a lost source stays lost
  // The recorder's warnings: those of sources it could not open come just before its `started`.
  std::vector<std::string> warnings;
  std::string error;     // the recorder's last error while it ran (it stopped writing); "" for none
  bool stopping = false;  // a stop was sent and its meeting is not made yet
};

// {"path", "startedMs", "sources", "lost": [{"source", "message"}], "warnings", "error", "stopping"},
// or null.
Json running_recording_json(const std::optional<RunningRecording>& recording);

// A path the recorder names, as this program finds the file: a relative one lies in the
// recorder's working folder `folder` (when that is set).
std::string path_from_recorder(const std::filesystem::path& folder, const std::string& path);

class CurrentRecording {
 public:
  // `folder`: the recorder's working folder, against which a relative path it names is read.
  CurrentRecording(AppHandle app, std::filesystem::path folder, Clock* clock = &real_clock())
      : app_(std::move(app)), folder_(std::move(folder)), clock_(clock) {}

  // The reader thread's road to the page: `recorder-event` with `event`, and what the event
  // changes (`started` begins a recording with the warnings told just before it, `warning` and
  // `source_lost` add to the running one, `error` is its error).
  void forward(const rec::Event& event);

  // A stop is sent: the running recording's path, which `stop_failed` and `ended` take.
  std::optional<std::string> stop_sent();
  // The stop ended without an answer that can still come, or it failed on the way: the recording
  // runs on.
  void stop_failed(const std::optional<std::string>& path);
  // The recording at `path` is over; `meeting` is what was kept of it, which `meeting-updated`
  // tells the page (a page that did not send the stop finds its end there). A recording that has
  // begun since is left as it is.
  void ended(const std::optional<std::string>& path, const Meeting* meeting);

  // Calls `answer` with what is shown now, under the lock: `answer` queues its reply to the page.
  void answer(const std::function<void(const std::optional<RunningRecording>&)>& answer) const;

  void set_clock(Clock* clock);

 private:
  AppHandle app_;
  const std::filesystem::path folder_;
  mutable std::mutex mu_;  // guards what follows
  Clock* clock_;
  std::optional<RunningRecording> running_;
  // Warnings told while no recording runs: a start's, which its `started` takes.
  std::vector<std::string> warnings_before_start_;
};

// Marks a stop under way for as long as it lives: however the stop leaves (an answer, none, or an
// exception), the mark goes, unless ended() told the recording's end.
class StopUnderWay {
 public:
  explicit StopUnderWay(CurrentRecording& current) : current_(current), path_(current.stop_sent()) {}
  StopUnderWay(const StopUnderWay&) = delete;
  StopUnderWay& operator=(const StopUnderWay&) = delete;
  ~StopUnderWay();

  // The recording the stop ends, as the page was shown it.
  const std::optional<std::string>& path() const { return path_; }
  // The stop failed: the recording runs on.
  void failed();
  // The recording is over; `meeting` is what was kept of it (see CurrentRecording::ended).
  void ended(const std::optional<std::string>& path, const Meeting* meeting);

 private:
  CurrentRecording& current_;
  const std::optional<std::string> path_;
  bool open_ = true;
};

}  // namespace qv
