#pragma once
// What the core needs of the window shell. Two fronts implement it (the GTK/WebKit window and
// the loopback test front) and tests use a fake. Every member may be called from any thread.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"

namespace qv {

struct AppState;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots, e.g. "wav"; matched ignoring letter case
};

struct OpenDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to every listener of the page. Never blocks on the page: events and command
  // answers share one first-in-first-out queue, so an event emitted before an answer arrives first.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // The same with the payload already written as JSON text; a shell that cannot pass text on
  // gets it as a tree.
  virtual void emit_text(const std::string& event, JsonText payload) { emit(event, Json::parse(payload.view())); }

  // The per-user data folder of com.quenlivar.app (both roots of the asset scope on Linux); empty
  // when the environment gives none (resolve_app_data_dir() of platform/paths.h says why).
  virtual std::filesystem::path app_data_dir() const = 0;
  virtual std::filesystem::path app_local_data_dir() const { return app_data_dir(); }
  // Where the program's own resources lie.
  virtual std::filesystem::path resource_dir() const = 0;

  // Opens a folder, file or link with the system's default handler; the error is the handler's text.
  virtual std::expected<void, std::string> open_path(const std::string& path) = 0;

  // The one managed state, registered once by the setup step; null before that.
  AppState* state() const { return state_.load(std::memory_order_acquire); }
  void manage(AppState* state) { state_.store(state, std::memory_order_release); }

 private:
  std::atomic<AppState*> state_{nullptr};
};

// Cheap to copy; every copy reaches the same shell.
using AppHandle = std::shared_ptr<Shell>;

// Sends an event and ignores any failure: a lost progress line or update never stops the work, and
// the page catches up at its next listing. A null handle sends nothing.
void emit_quietly(const AppHandle& app, const std::string& event, const Json& payload);
// The same with the payload built inside: one that cannot be built is lost like the event.
void emit_quietly(const AppHandle& app, const std::string& event, const std::function<Json()>& payload);

}  // namespace qv
