#pragma once
// What the page is shown of the recording the recorder holds: where it goes, when it began, its
// sources, what the recorder warned of and the sources it lost, the error that ended its writing,
// when it stopped capturing (its last source lost, or its writing failed), and whether a stop is
// under way. A page that starts while a recording runs (its process ended and the window showed it
// again) learns it from boot_plan and opens on it, instead of showing a recorder at rest that
// records all the same, or one that records well when it does not.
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
  // The warnings of its start: of the sources the recorder could not open.
  std::vector<std::string> warnings;
  std::string error;     // the recorder's last error while it ran (it stopped writing); "" for none
  // When it stopped capturing, in milliseconds since the epoch: the file holds what came before,
  // and Stop keeps it. None while it captures.
  std::optional<int64_t> capture_ended_ms;
  bool stopping = false;  // a stop was sent and its meeting is not made yet
};

// {"path", "startedMs", "sources", "lost": [{"source", "message"}], "warnings", "error",
// "captureEndedMs" (null while it captures), "stopping"}, or null.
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
  // changes: `started` begins a recording with the warnings told just before it (a `warning` is
  // always a start's), `source_lost` adds to the running one and the last of its sources ends its
  // capture, and `error` is the running one's failure, unless it answers a start.
  void forward(const rec::Event& event);

  // A start is sent; until start_ended(), an `error` is its answer, not the running recording's.
  void start_sent();
  // The start is answered or given up: warnings that no `started` took go with it.
  void start_ended();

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
  // Warnings told before a `started`: a start's, which its `started` takes.
  std::vector<std::string> warnings_before_start_;
  bool starting_ = false;  // a start is waiting for its answer
};

// Marks a start under way for as long as it lives (see CurrentRecording::start_sent).
class StartUnderWay {
 public:
  explicit StartUnderWay(CurrentRecording& current) : current_(current) { current_.start_sent(); }
  StartUnderWay(const StartUnderWay&) = delete;
  StartUnderWay& operator=(const StartUnderWay&) = delete;
  ~StartUnderWay();

 private:
  CurrentRecording& current_;
};

// Marks a stop under way for as long as it lives. Until over(), however the stop leaves (an
// answer, none, or an exception) the recording runs on; from over() on, it has ended however the
// stop leaves, with the meeting ended() tells of or with none.
class StopUnderWay {
 public:
  explicit StopUnderWay(CurrentRecording& current) : current_(current), path_(current.stop_sent()) {}
  StopUnderWay(const StopUnderWay&) = delete;
  StopUnderWay& operator=(const StopUnderWay&) = delete;
  ~StopUnderWay();

  // The stop failed, and the recorder may still answer it: the recording runs on.
  void failed();
  // The recording is over: its `stopped` came, or none can come. `file` is its file as the host
  // knows it, for a recording the page was not shown.
  void over(const std::optional<std::string>& file);
  // What was kept of it (see CurrentRecording::ended); null for nothing.
  void ended(const Meeting* meeting);

 private:
  const std::optional<std::string>& ending() const { return path_ ? path_ : file_; }

  CurrentRecording& current_;
  const std::optional<std::string> path_;  // the recording the stop ends, as the page was shown it
  std::optional<std::string> file_;
  enum class Mark { open, over, done } mark_ = Mark::open;
};

}  // namespace qv
