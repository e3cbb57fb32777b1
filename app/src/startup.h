#pragma once
// Start-up, the managed state and the exit step of the desktop program.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_state.h"
#include "common/guarded.h"
#include "platform/embedded_files.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "runtime/engine_child.h"

namespace qv {

// Setup without the shell: lays out the data folder, writes "Quenlivar opened.", opens the library,
// builds the one AppState, which lives on the heap until the process ends, and adopts the
// recordings an earlier run left without a meeting.
std::expected<AppState*, std::string> setup_core(const std::filesystem::path& data_dir, const AppHandle& app);

// The setup step the shell runs once its loop is ready: setup_core on the shell's data folder,
// then the state is registered with the shell.
std::expected<void, std::string> setup_app(const AppHandle& app);

enum class RunEvent { Ready, ExitRequested, Exit, WindowEvent };
// Acts on the exit event alone: a running recording is stopped and kept, then stop_engine on
// ENGINE_CHILD.
void on_run_event(const AppHandle& app, RunEvent event);

// The compiled-in application context: configuration and the embedded page.
struct AppContext {
  std::string identifier, product_name, version, description;
  std::string window_label, window_url, window_title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool resizable = true, decorated = true, devtools = false;
  std::vector<std::string> opener_scope;
  std::span<const EmbeddedFile> page;
};
AppContext generate_context();

// Runs `generate_context` on its own thread with an 8 MiB stack and waits for it. A thread that
// cannot be made stops the program with "unable to create thread with 8MiB stack"; a failure while
// building writes one line to standard error and exits with status 101.
AppContext context_on_large_stack(std::size_t stack_bytes = 8u << 20);

// Builds and runs the shell; ends the process when the window closes. Never returns.
[[noreturn]] void run();

}  // namespace qv
