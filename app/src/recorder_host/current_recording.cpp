#include "recorder_host/current_recording.h"

#include <variant>

#include "common/local_time.h"
#include "common/text.h"
#include "core/meeting_events.h"
#include "core/meetings.h"

namespace qv {

Json running_recording_json(const std::optional<RunningRecording>& recording) {
  if (!recording) return nullptr;
  Json lost = Json::array();
  for (const rec::SourceLost& l : recording->lost)
    lost.push_back({{"source", rec::source_name(l.source)}, {"message", to_valid_utf8(l.message)}});
  Json sources = Json::array();
  for (rec::Source s : recording->sources) sources.push_back(rec::source_name(s));
  Json j = Json::object();
  j["path"] = to_valid_utf8(recording->path);  // as the meeting's wavPath will read
  j["startedMs"] = recording->started_ms;
  j["sources"] = std::move(sources);
  j["lost"] = std::move(lost);
  j["stopping"] = recording->stopping;
  return j;
}

std::string path_from_recorder(const std::filesystem::path& folder, const std::string& path) {
  if (path.empty() || std::filesystem::path(path).is_absolute() || folder.empty()) return path;
  return (folder / path).string();
}

void CurrentRecording::forward(const rec::Event& event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (const auto* started = std::get_if<rec::Started>(&event)) {
    running_ = RunningRecording{path_from_recorder(folder_, started->out_path), now_ms(*clock_), started->sources, {}, false};
  } else if (const auto* lost = std::get_if<rec::SourceLost>(&event)) {
    if (running_) running_->lost.push_back(*lost);
  }
  emit_quietly(app_, "recorder-event", [&] { return rec::event_to_json(event); });
}

std::optional<std::string> CurrentRecording::stop_sent() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return std::nullopt;
  running_->stopping = true;
  return running_->path;
}

void CurrentRecording::stop_failed(const std::optional<std::string>& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ && path && running_->path == *path) running_->stopping = false;
}

void CurrentRecording::ended(const std::optional<std::string>& path, const Meeting* meeting) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ && ((path && running_->path == *path) || (meeting && running_->path == meeting->wav_path)))
    running_.reset();
  if (meeting) emit_meeting_updated(app_, *meeting);
}

void CurrentRecording::answer(const std::function<void(const std::optional<RunningRecording>&)>& answer) const {
  std::lock_guard<std::mutex> lock(mu_);
  answer(running_);
}

void CurrentRecording::set_clock(Clock* clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = clock;
}

}  // namespace qv
