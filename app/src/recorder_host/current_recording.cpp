/*
 * Keeps the page's view of the recorder's recording: the reader thread changes it through
 * forward(), and the start and stop commands change it through StartUnderWay and StopUnderWay.
 * Each change and its page event happen under mu_, and answer() reads under the same lock, so
 * snapshots and events reach the page in one order. A start's warnings collect until its `started`
 * takes them, or until start_sent or start_ended clears them. A stop marks the recording stopping;
 * stop_failed clears that mark, and ended drops the recording only when its path matches.
 */
#include "recorder_host/current_recording.h"

#include <utility>
#include <variant>

#include "common/local_time.h"
#include "common/text.h"
#include "core/meeting_events.h"
#include "core/meetings.h"

namespace qv {

// No recording gives JSON null; every text goes through to_valid_utf8, since JSON text cannot
// carry other bytes.
Json running_recording_json(const std::optional<RunningRecording>& recording) {
  if (!recording) return nullptr;
  Json lost = Json::array();
  for (const rec::SourceLost& l : recording->lost)
    lost.push_back({{"source", rec::source_name(l.source)}, {"message", to_valid_utf8(l.message)}});
  Json sources = Json::array();
  for (rec::Source s : recording->sources) sources.push_back(rec::source_name(s));
  Json warnings = Json::array();
  for (const std::string& w : recording->warnings) warnings.push_back(to_valid_utf8(w));
  Json j = Json::object();
  j["path"] = to_valid_utf8(recording->path);  // as the meeting's wavPath will read
  j["startedMs"] = recording->started_ms;
  j["sources"] = std::move(sources);
  j["lost"] = std::move(lost);
  j["warnings"] = std::move(warnings);
  j["error"] = to_valid_utf8(recording->error);
  j["captureEndedMs"] = recording->capture_ended_ms ? Json(*recording->capture_ended_ms) : Json(nullptr);
  j["stopping"] = recording->stopping;
  return j;
}

std::string path_from_recorder(const std::filesystem::path& folder, const std::string& path) {
  // Empty or absolute paths, or an unset folder, come back unchanged; for example, folder "/data"
  // and "rec/a.wav" give "/data/rec/a.wav".
  if (path.empty() || std::filesystem::path(path).is_absolute() || folder.empty()) return path;
  return (folder / path).string();
}

void CurrentRecording::forward(const rec::Event& event) {
  std::lock_guard<std::mutex> lock(mu_);
  // Records only the first end, so a later loss or error keeps the moment capture actually
  // stopped; it is called only while running_ holds a value.
  const auto capture_ended = [&] {
    if (!running_->capture_ended_ms) running_->capture_ended_ms = now_ms(*clock_);
  };
  // A `started` replaces whatever was shown and takes the warnings told before it, leaving the
  // list empty.
  if (const auto* started = std::get_if<rec::Started>(&event)) {
    running_ = RunningRecording{.path = path_from_recorder(folder_, started->out_path),
                                .started_ms = now_ms(*clock_),
                                .sources = started->sources,
                                .warnings = std::exchange(warnings_before_start_, {})};
  } else if (const auto* lost = std::get_if<rec::SourceLost>(&event)) {
    if (running_) {
      running_->lost.push_back(*lost);
      // The recorder tells each source's loss once: with every one lost, nothing is captured.
      if (running_->lost.size() >= running_->sources.size()) capture_ended();
    }
  } else if (const auto* warning = std::get_if<rec::Warning>(&event)) {
    warnings_before_start_.push_back(warning->message);
  } else if (const auto* error = std::get_if<rec::Error>(&event)) {
    // While a start waits, or with nothing running, an error answers the start and is not shown as
    // the recording's failure.
    if (running_ && !starting_) {
      running_->error = error->message;
      capture_ended();
    } else {
      // It ends a start, and the warnings it told go with it.
      warnings_before_start_.clear();
    }
  }
  // Sent under the lock after the change, so a snapshot answered before it never already holds
  // this change.
  emit_quietly(app_, "recorder-event", [&] { return rec::event_to_json(event); });
}

void CurrentRecording::start_sent() {
  std::lock_guard<std::mutex> lock(mu_);
  starting_ = true;
  warnings_before_start_.clear();
}

void CurrentRecording::start_ended() {
  std::lock_guard<std::mutex> lock(mu_);
  starting_ = false;
  warnings_before_start_.clear();
}

std::optional<std::string> CurrentRecording::stop_sent() {
  std::lock_guard<std::mutex> lock(mu_);
  // With nothing running it gives none, and StopUnderWay then ends by the host's own file instead.
  if (!running_) return std::nullopt;
  running_->stopping = true;
  return running_->path;
}

void CurrentRecording::stop_failed(const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Matched by path, so a recording begun since this stop keeps its state.
  if (running_ && path && running_->path == *path) running_->stopping = false;
}

void CurrentRecording::ended(const std::optional<std::string>& path, const Meeting* meeting) {
  std::lock_guard<std::mutex> lock(mu_);
  // Either the stop's path or the kept meeting's wav path identifies the recording.
  if (running_ && ((path && running_->path == *path) || (meeting && running_->path == meeting->wav_path)))
    running_.reset();
  if (meeting) emit_meeting_updated(app_, *meeting);
}

void CurrentRecording::answer(const std::function<void(const std::optional<RunningRecording>&)>& answer) const {
  std::lock_guard<std::mutex> lock(mu_);
  answer(running_);
}

StartUnderWay::~StartUnderWay() {
  try {
    current_.start_ended();
  } catch (...) {
    // A lock that cannot be taken leaves nothing to end.
  }
}

StopUnderWay::~StopUnderWay() {
  try {
    // Still open means no outcome was told, so the recording runs on; over without ended() drops
    // it with no meeting.
    if (mark_ == Mark::open) current_.stop_failed(path_);
    if (mark_ == Mark::over) current_.ended(ending(), nullptr);
  } catch (...) {
    // A lock that cannot be taken leaves nothing to end.
  }
}

void StopUnderWay::failed() {
  current_.stop_failed(path_);
  mark_ = Mark::done;
}

void StopUnderWay::over(const std::optional<std::string>& file) {
  mark_ = Mark::over;  // first: a copy that fails leaves the recording ended all the same
  file_ = file;
}

void StopUnderWay::ended(const Meeting* meeting) {
  current_.ended(ending(), meeting);
  mark_ = Mark::done;
}

void CurrentRecording::set_clock(Clock* clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = clock;
}

}  // namespace qv
