#pragma once
// A connection to the PulseAudio server and what we ask it about: the server's defaults and the
// sources and sinks with their formats. Every call waits at most `timeout`; all calls happen with
// the loop's lock held (see MainLoop).
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pulse/context.h>
#include <pulse/introspect.h>

#include "platform/pulse/main_loop.h"
#include "platform/pulse/pulse_error.h"

namespace qv::pulse {

struct ServerInfo {
  std::string default_source;  // empty when the server has none
  std::string default_sink;
};

// Texts are as the server gives them, made valid UTF-8 (they come from device drivers).
struct SourceInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  pa_sample_spec layout{};
  pa_channel_map map{};
  bool is_monitor = false;  // the monitor of a sink
};

struct SinkInfo {
  std::string name;
  std::string description;
  std::string monitor_source;
  pa_sample_spec layout{};
  pa_channel_map map{};
};

class Context {
 public:
  // Null when the library cannot make a context (out of memory).
  static std::unique_ptr<Context> create(MainLoop& loop, const char* app_name);
  ~Context();  // disconnects; lock held
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Connects without spawning a server (a missing server fails at once) and waits until ready.
  // An empty `server` is the library's choice (PULSE_SERVER, then the user's own server).
  std::expected<void, PulseError> connect(const std::string& server = {},
                                          std::chrono::milliseconds timeout = kDefaultStepTimeout,
                                          const std::atomic<bool>* cancel = nullptr);

  std::expected<ServerInfo, PulseError> server_info(std::chrono::milliseconds timeout = kDefaultStepTimeout,
                                                    const std::atomic<bool>* cancel = nullptr);
  // By name; PA_ERR_NOENTITY when there is no such device.
  std::expected<SourceInfo, PulseError> source_info(const std::string& name,
                                                    std::chrono::milliseconds timeout = kDefaultStepTimeout);
  // Every source, in the server's index order.
  std::expected<std::vector<SourceInfo>, PulseError> sources(std::chrono::milliseconds timeout = kDefaultStepTimeout);
  std::expected<SinkInfo, PulseError> sink_info(const std::string& name,
                                                std::chrono::milliseconds timeout = kDefaultStepTimeout,
                                                const std::atomic<bool>* cancel = nullptr);

  pa_context_state_t state() const;
  bool failed() const;  // FAILED or TERMINATED
  PulseError last_error() const;
  // Called on the loop's thread (or the polling thread) whenever the state changes.
  void on_state_change(std::function<void(pa_context_state_t)> f) { observer_ = std::move(f); }

  pa_context* get() { return c_; }
  MainLoop& loop() { return loop_; }

 private:
  Context(MainLoop& loop, pa_context* c);
  static void state_cb(pa_context* c, void* userdata);
  // Waits for an operation's callback to set `finished`; cancels the operation on any other end.
  std::expected<void, PulseError> finish(pa_operation* op, const bool& finished,
                                         std::chrono::milliseconds timeout, const std::atomic<bool>* cancel);

  MainLoop& loop_;
  pa_context* c_;
  std::function<void(pa_context_state_t)> observer_;
};

// The error a wait that did not end with `done` stands for.
PulseError wait_error(WaitEnd end, Context& ctx);

}  // namespace qv::pulse
