#pragma once
// A shell for unit tests: records every event in order and lets a test script the opener.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace qv::test {

class FakeShell : public Shell {
 public:
  explicit FakeShell(std::filesystem::path data_dir, std::filesystem::path resource_dir = {})
      : data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)) {}

  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.emplace_back(event, payload);
    if (on_emit) on_emit(event, payload);
    emitted_.notify_all();
  }
  std::filesystem::path app_data_dir() const override { return data_dir_; }
  std::filesystem::path resource_dir() const override { return resource_dir_; }
  std::expected<void, std::string> open_path(const std::string& path) override {
    std::lock_guard<std::mutex> g(mu_);
    opened_.push_back(path);
    if (open_error.empty()) return {};
    return std::unexpected(open_error);
  }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  // Waits until more than `count` events have been emitted or `deadline` has passed; how many.
  size_t await_events(size_t count, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> g(mu_);
    emitted_.wait_until(g, deadline, [&] { return events_.size() > count; });
    return events_.size();
  }
  std::vector<std::string> opened() const {
    std::lock_guard<std::mutex> g(mu_);
    return opened_;
  }

  std::string open_error;  // non-empty: open_path fails with this text
  std::function<void(const std::string&, const Json&)> on_emit;  // called under the shell's lock

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable emitted_;
  std::filesystem::path data_dir_, resource_dir_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> opened_;
};

// The status of every `meeting-updated` among `events`, in order: of every meeting, or of the one
// named.
inline std::vector<std::string> updated_statuses(const std::vector<std::pair<std::string, Json>>& events,
                                                 const std::string& meeting_id = {}) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events)
    if (name == "meeting-updated" && (meeting_id.empty() || payload["id"] == meeting_id))
      out.push_back(payload["status"].get<std::string>());
  return out;
}

}  // namespace qv::test
