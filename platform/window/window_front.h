#pragma once
// The desktop window: GTK 3 + WebKitGTK 4.1. This header names no GTK type, so the start-up code
// that drives it stays free of GTK.
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/embedded_files.h"
#include "platform/invoke.h"
#include "platform/shell.h"
#include "platform/window/page_process.h"
#include "qv_config/app_config.h"

namespace qv::window {

struct WindowConfig {
  std::string title;
  int width = 0, height = 0;          // content area, logical pixels
  int min_width = 0, min_height = 0;  // content area, logical pixels
  bool resizable = true;
  bool decorated = true;
  bool devtools = false;
  std::span<const EmbeddedFile> page;  // served under quenlivar://localhost/
  std::string entry = "index.html";
  // The rest defaults to the compiled-in configuration (config/app.json).
  // Centred on the screen, or placed by the system.
  bool center = config::kWindowCenter;
  // Files outside the page that the page may load ("$APPDATA/**", "$APPLOCALDATA/**"), and the
  // recordings at their real place ("$APPDATA/recordings/**"): people move that folder to a bigger
  // disk and link it back, and its recordings must still play.
  std::vector<std::string> asset_scope{config::kAssetScope.begin(), config::kAssetScope.end()};
  // Address patterns ("https://*", "mailto:*") that the system opener may be handed.
  std::vector<std::string> opener_scope{config::kOpenerScope.begin(), config::kOpenerScope.end()};
  // Above 0, the page comes from the page development server at http://127.0.0.1:<port>/ instead
  // of the embedded files: only in a build made for working on the page (QV_PAGE_DEV_SERVER).
  int dev_server_port = config::kPageFromDevServer ? config::kDevServerPort : 0;
  // How often in a row the page is shown again when its process ends.
  PageRestartLimits page_restarts;
};

// Whether `uri` matches one of the opener's patterns: a scheme prefix followed by "*".
bool opener_allows(const std::vector<std::string>& scope, const std::string& uri);

struct Hooks {
  // Runs once on the main thread when the loop is ready, before the page loads. A failure ends the
  // program: its text is printed and no window is shown.
  std::function<std::expected<void, std::string>(const AppHandle&)> setup;
  // The one receiver of page commands; called on a worker thread per request.
  InvokeHandler invoke;
  // Called for each page command as it arrives, on the main thread, before its worker starts.
  ArrivalStep arrive;
  // The exit event: once, on the main thread, when the window's loop has ended.
  std::function<void(const AppHandle&)> on_exit;
  // The program's log, for what befalls the page's process: `log` writes one line there, and
  // `log_file` says where the log is, for the message the window shows when it gives up the page.
  std::function<void(const AppHandle&, const std::string& line)> log;
  std::function<std::filesystem::path(const AppHandle&)> log_file;
};

// The result of a run: the process status to end with.
using RunResult = std::expected<int, std::string>;

// Builds the shell and runs its loop until the window closes. The error (no display, an asset
// scope it cannot keep, for example) is the shell's description of why it could not be built.
RunResult run_window(const WindowConfig& config, const Hooks& hooks);

// The page's origin in the window.
inline constexpr const char* kPageScheme = "quenlivar";

}  // namespace qv::window
