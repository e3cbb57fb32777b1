/*
 * Builds the compiled-in application context on a thread with a large stack, turns it into the
 * window's configuration and hooks, and runs the window loop until it closes. The exit hook stops
 * a running recording before stopping the engine. Every ending of run goes through _exit after
 * flushing the standard streams, so no static destructor runs.
 */
#include "startup.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "commands/commands.h"
#include "common/io_error.h"
#include "core/log.h"
#include "recorder_host/recorder_host.h"
#include "platform/window/window_front.h"
#include "qv_config/app_config.h"

namespace qv {

void on_run_event(const AppHandle& app, RunEvent event) {
  // Only the Exit event does anything; every other event returns at once.
  if (event != RunEvent::Exit) return;
  // A recording that still runs is stopped and kept (bounded wait), then the engine goes.
  AppState* state = app ? app->state() : nullptr;
  if (!state) return;
  stop_recording_at_exit(*state);
  stop_engine(state->engine);
}

AppContext generate_context() {
  AppContext c;
  c.identifier = config::kIdentifier;
  c.product_name = config::kProductName;
  c.version = config::kVersion;
  c.description = config::kDescription;
  c.window_label = config::kWindowLabel;
  c.window_url = config::kWindowUrl;
  c.window_title = config::kWindowTitle;
  c.width = config::kWindowWidth;
  c.height = config::kWindowHeight;
  c.min_width = config::kWindowMinWidth;
  c.min_height = config::kWindowMinHeight;
  c.resizable = config::kWindowResizable;
  c.decorated = config::kWindowDecorations;
  c.devtools = config::kDevtools;
  // Each opener-scope pattern is copied into an owned string.
  for (auto pattern : config::kOpenerScope) c.opener_scope.emplace_back(pattern);
  c.page = embedded_page_files();
  return c;
}

namespace {
// Carries the built context, or the failure text, from the worker thread back to the caller.
struct ContextJob {
  AppContext context;
  std::string failure;
  bool failed = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // Every exception is caught here so none escapes the thread's start routine. The caller reads
  // failed after joining.
  try {
    job->context = generate_context();
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown failure";
  }
  return nullptr;
}
}  // namespace

AppContext context_on_large_stack(std::size_t stack_bytes) {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                 pthread_create(&thread, &attr, build_context, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::fflush(stderr);
    // _exit ends the process at once, without exit handlers or static destructors.
    _exit(101);
  }
  // The job lives in this stack frame, so the thread must be joined before its fields are read or
  // the function returns.
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "couldn't build the application context: %s\n", job.failure.c_str());
    std::fflush(stderr);
    _exit(101);
  }
  return job.context;
}

[[noreturn]] void run() {
  // The opener (GIO's default handler) and the file-open dialog are built into the window front.
  AppContext context = context_on_large_stack();
  window::WindowConfig config;
  config.title = context.window_title;
  config.width = context.width;
  config.height = context.height;
  config.min_width = context.min_width;
  config.min_height = context.min_height;
  config.resizable = context.resizable;
  config.decorated = context.decorated;
  config.devtools = context.devtools;
  config.page = context.page;
  config.entry = context.window_url;
  config.opener_scope = context.opener_scope;

  window::Hooks hooks;
  hooks.setup = setup_app;
  hooks.invoke = invoke_handler;
  hooks.arrive = on_request_arrival;
  hooks.on_exit = [](const AppHandle& app) { on_run_event(app, RunEvent::Exit); };
  hooks.log = [](const AppHandle& app, const std::string& line) { append_log(app->app_data_dir(), line); };
  hooks.log_file = [](const AppHandle& app) { return log_file(app->app_data_dir()); };

  auto result = window::run_window(config, hooks);
  int status = 0;
  // A loop that failed to run gives status 1 and its error on standard error; otherwise the loop's
  // own status is used.
  if (!result) {
    std::fprintf(stderr, "error while running Quenlivar: %s\n", result.error().c_str());
    status = 1;
  } else {
    status = *result;
  }
  // Flushed by hand because _exit does not flush stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors: processing and reader threads may still be using the state.
  _exit(status);
}

}  // namespace qv
