#pragma once
// The recorder's command loop: reads command lines from standard input, answers each one with an
// event line, and runs at most one recording session on a thread of its own.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/clock.h"
#include "common/recorder_protocol.h"
#include "session.h"

namespace qv::recorder {

// The session's way out: every event is written, and the first `started` or `error` is also
// handed to the command loop waiting for the recording to begin (before it is written, so the
// loop can never miss it). Dropping the sink before that closes the loop's channel.
class StartupSink {
 public:
  StartupSink(std::function<void(rec::Event)> forward, Sender<rec::Event> first);
  void operator()(rec::Event e);

 private:
  std::function<void(rec::Event)> forward_;
  std::mutex mutex_;
  Sender<rec::Event> first_;
};

// Runs one recording; the product runs run_session with the program's audio backend.
using SessionRunner = std::function<std::expected<StopSummary, std::string>(
    const rec::RecStart& cmd, const std::atomic<bool>& stop_requested, const EventSink& sink)>;

SessionRunner default_session_runner(std::shared_ptr<AudioBackend> backend, SessionConfig config = {});

struct LoopConfig {
  // One fixed deadline for a new recording's `started` or `error`.
  std::chrono::milliseconds start_deadline{20000};
  // Where that deadline lies.
  Clock* clock = &real_clock();
};

// Reads commands from `in_fd` until its end, a read error or a line that is not UTF-8, and writes
// every answer to `out`. A recording still running at the end is stopped and its file finished.
void command_loop(int in_fd, EventOutput& out, const SessionRunner& run, const LoopConfig& config = {});

// The program: repairs the standard streams, writes `ready`, runs the loop. Always 0.
int recorder_main();

}  // namespace qv::recorder
