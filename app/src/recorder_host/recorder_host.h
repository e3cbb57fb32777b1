#pragma once
// The recorder host: starts quenlivar-recorder when a recorder command finds none running, keeps
// it while it lives, writes command lines to it and waits for the answer that its reader thread
// hands over through the reply slot.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/clock.h"
#include "common/guarded.h"
#include "common/recorder_protocol.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "recorder_host/current_recording.h"

namespace qv {

struct AppState;
struct Meeting;

// ---- Reply channel: unbounded, so the reader thread never waits for the command ---------------

using EventSender = Sender<rec::Event>;
using EventReceiver = Receiver<rec::Event>;

inline std::pair<EventSender, EventReceiver> make_reply_channel() { return make_channel<rec::Event>(unbounded); }

// The sender of the command waiting for an answer; empty at all other times. Shared with every
// reader thread, under a lock of its own.
using ReplySlot = Guarded<std::optional<EventSender>>;

// ---- The host ------------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kRecorderReplyWait = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kExitStopWait = std::chrono::seconds(5);

struct RecorderHost {
  RecorderHost(AppHandle app, std::filesystem::path folder, std::shared_ptr<CurrentRecording> current,
               std::chrono::milliseconds reply_wait = kRecorderReplyWait)
      : app(std::move(app)), folder(std::move(folder)), pending(std::make_shared<ReplySlot>()),
        current(std::move(current)), reply_wait(reply_wait) {}

  AppHandle app;
  // The recorder's working folder (the data folder; empty: ours). A recording's path whose folder
  // is not named in UTF-8 cannot travel in the protocol's JSON text, so it is sent relative to this
  // folder, and a relative path the recorder names is read against it.
  std::filesystem::path folder;
  // The recorder while it is believed to run. Its standard output belongs to its reader thread;
  // its standard error goes to /dev/null, so a chatty recorder can never block on a full pipe.
  std::optional<Child> child;
  UniqueFd stdin_pipe;  // open exactly when `child` is present
  // Shared with the reader of the current recorder; the next recorder gets a new one, so neither
  // a last line nor the end of a recorder that has gone ever reaches a command meant for the next.
  std::shared_ptr<ReplySlot> pending;
  // What the page is shown of the recording the recorder holds; shared with every reader thread,
  // which forwards the recorder's events to the page through it, and with boot_plan.
  std::shared_ptr<CurrentRecording> current;
  // How long a command waits for the next event from the recorder; renewed by every event.
  std::chrono::milliseconds reply_wait;
  // Where that wait is measured.
  Clock* clock = &real_clock();
  // The file of the recording started here that is not a meeting yet. Set by an answered start;
  // taken by whichever step makes its meeting: the stop that gets its `stopped`, or the step that
  // finds it ended without one (its recorder exited or refused the stop, or its output ended). So
  // each recording becomes one meeting, in this run.
  std::optional<std::string> recording;
};

// Why an exchange got no answer. `settled`: none can follow any more (the recorder refused the
// command, or its output ended); otherwise the recorder may still answer (a time-out) or never got
// the command.
struct NoAnswer {
  std::string text;
  bool settled = false;
};

// Makes sure a live recorder child, its standard input and its reader thread exist.
std::expected<void, std::string> ensure_recorder(RecorderHost& host);

// Writes one command and waits for its answer (`started`, `stopped` or `pong`). An `error` event
// fails with its message; an output that ends, or no event in time, with "The recorder didn't
// respond.". With `renew` the wait restarts at every event; without it `wait` bounds the whole
// exchange. Called with the recorder lock held.
std::expected<rec::Event, NoAnswer> recorder_exchange(RecorderHost& host, const rec::Command& cmd,
                                                      std::chrono::milliseconds wait, bool renew = true);

// "mic" or "system", exactly.
std::expected<rec::Source, std::string> parse_source(std::string_view name);

// The page commands: the path of the new recording (as text: U+FFFD for each byte that is not
// UTF-8), and the meeting made of the stopped one. A recording whose recorder ended without its
// `stopped` is kept from its file: recorder_stop answers that meeting, and recorder_start (which
// starts a new recorder then) keeps it in the library, where the page finds it.
std::expected<std::string, std::string> recorder_start(AppState& state, const std::vector<std::string>& sources);
std::expected<Meeting, std::string> recorder_stop(AppState& state);

// For the exit step: when a recording runs, stops it (waiting at most `wait`) and stores it as a
// meeting, as recorder_stop does, so closing the window does not lose it.
void stop_recording_at_exit(AppState& state, std::chrono::milliseconds wait = kExitStopWait);

}  // namespace qv
