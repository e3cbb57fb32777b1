#include "recorder_host/recorder_host.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "app_state.h"
#include "common/env.h"
#include "common/files.h"
#include "common/io_error.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "recorder_host/recorder_reader.h"
#include "core/data_layout.h"
#include "core/recording_names.h"

namespace qv {

namespace fs = std::filesystem;

constexpr const char* kRecorderLockFailed = "Recorder lock failed.";
constexpr const char* kChooseSources = "Choose the microphone, system audio, or both.";
constexpr const char* kNoResponse = "The recorder didn't respond.";
constexpr const char* kNoAudio = "Recording stopped with no audio samples. The WAV file is only a header.";

// ---- Starting the recorder -------------------------------------------------------------------

namespace {

std::optional<fs::path> find_recorder(const Shell& shell) {
  if (auto bin = env_text("QUENLIVAR_RECORDER_BIN"); bin && !bin->empty() && is_existing_file(*bin))
    return fs::path(*bin);
  std::vector<fs::path> folders;
  if (fs::path exe = executable_dir(); !exe.empty()) folders.push_back(exe);
  try {
    if (fs::path res = shell.resource_dir(); !res.empty()) folders.push_back(res);
  } catch (...) {
  }
  for (const fs::path& dir : folders) {
    for (const char* name : {"quenlivar-recorder", "quenlivar-recorder.exe"}) {
      fs::path candidate = dir / name;
      if (is_existing_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// Empties the reply slot however the exchange ends.
struct SlotClearer {
  ReplySlot& slot;
  ~SlotClearer() {
    auto g = slot.lock();  // a broken lock is used all the same
    g->reset();
  }
};

bool is_answer(const rec::Command& cmd, const rec::Event& e) {
  if (std::holds_alternative<rec::RecStart>(cmd)) return std::holds_alternative<rec::Started>(e);
  if (std::holds_alternative<rec::RecStop>(cmd)) return std::holds_alternative<rec::Stopped>(e);
  return std::holds_alternative<rec::Pong>(e);
}

}  // namespace

std::expected<void, std::string> ensure_recorder(RecorderHost& host) {
  if (host.child) {
    if (!host.child->try_wait()) return {};
    // It has exited (and is reaped now). Its reader ends by itself at the end of its output.
    host.child.reset();
    host.stdin_pipe.reset();
    host.recording = false;
  }

  auto program = find_recorder(*host.app);
  if (!program) return std::unexpected("The recorder is not installed with Quenlivar. Reinstall Quenlivar.");

  // Logged before the start, so a failed start leaves the line behind.
  try {
    if (fs::path data = host.app->app_data_dir(); !data.empty())
      append_log(data, "Starting recorder " + program->string());
  } catch (...) {
  }

  SpawnOptions options;
  options.program = *program;
  options.in = Stdio::Pipe;
  options.out = Stdio::Pipe;
  options.err = Stdio::Null;
  // Once our end of its input closes, as it does when we end however we end, it stops the
  // recording and completes the WAV file itself: killing it with us would cut the file short.
  options.ends_with_program = false;
  auto child = Child::spawn(options);
  if (!child)
    return std::unexpected("Couldn't start the recorder (" + program->string() + "): " + child.error());

  try {
    std::thread(recorder_reader, host.app, host.pending, std::move(child->stdout_pipe)).detach();
  } catch (const std::system_error& e) {
    // No reader means no answers ever: do not keep a recorder nobody can hear.
    child->kill_tree();
    child->wait();
    return std::unexpected("Couldn't start the recorder (" + program->string() + "): " + io_error_text(e.code()));
  }

  host.stdin_pipe = std::move(child->stdin_pipe);
  host.child.emplace(std::move(*child));
  return {};
}

std::expected<rec::Event, std::string> recorder_exchange(RecorderHost& host, const rec::Command& cmd,
                                                         std::chrono::milliseconds wait, bool renew) {
  std::string line = rec::serialize_recorder_command(cmd);
  if (auto ok = ensure_recorder(host); !ok) return std::unexpected(ok.error());

  auto [sender, receiver] = make_reply_channel();
  {
    auto slot = host.pending->lock();
    if (slot.broken()) return std::unexpected(kRecorderLockFailed);
    // In place before the line is written, so an answer cannot arrive unseen.
    *slot = std::move(sender);
  }
  SlotClearer clear{*host.pending};

  line.push_back('\n');
  if (auto w = write_all(host.stdin_pipe.get(), line); !w)
    return std::unexpected("Couldn't talk to the recorder: " + w.error());

  Clock& clock = *host.clock;
  auto deadline = clock.steady_now() + wait;
  for (;;) {
    if (renew) deadline = clock.steady_now() + wait;
    auto event = receiver.recv_until(deadline, clock);
    if (!event) return std::unexpected(kNoResponse);
    if (auto* err = std::get_if<rec::Error>(&*event)) {
      // Whatever was recording is over once the recorder refuses a stop.
      if (std::holds_alternative<rec::RecStop>(cmd)) host.recording = false;
      return std::unexpected(err->message);
    }
    if (is_answer(cmd, *event)) {
      if (std::holds_alternative<rec::Started>(*event)) host.recording = true;
      if (std::holds_alternative<rec::Stopped>(*event)) host.recording = false;
      return std::move(*event);
    }
  }
}

std::expected<rec::Source, std::string> parse_source(std::string_view name) {
  if (auto s = rec::source_from_name(name)) return *s;
  return std::unexpected(kChooseSources);
}

// ---- The page commands -----------------------------------------------------------------------

std::expected<std::string, std::string> recorder_start(AppState& state, const std::vector<std::string>& sources) {
  std::vector<rec::Source> kinds;
  for (const std::string& name : sources) {
    auto s = parse_source(name);
    if (!s) return std::unexpected(s.error());
    kinds.push_back(*s);
  }
  if (kinds.empty()) return std::unexpected(kChooseSources);

  fs::path folder = recordings_dir(state.data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  std::string path = next_recording_path(state.recording_names, folder).string();

  auto host = state.recorder_state.lock();
  if (host.broken()) return std::unexpected(kRecorderLockFailed);
  auto answer = recorder_exchange(*host, rec::RecStart{std::move(kinds), path}, host->reply_wait);
  host.unlock();
  if (!answer) return std::unexpected(answer.error());
  return path;  // the path chosen here, not the event's
}

namespace {

// What recorder_stop does once the recorder lock is released: keep the recording as a meeting.
std::expected<Meeting, std::string> keep_recording(AppState& state, const rec::Stopped& stopped) {
  if (stopped.duration_ms == 0) append_log(state.data_dir, kNoAudio);
  return state.library.insert(stopped.out_path, stopped.duration_ms, load_settings(state.data_dir).transcript_language);
}

}  // namespace

std::expected<Meeting, std::string> recorder_stop(AppState& state) {
  auto host = state.recorder_state.lock();
  if (host.broken()) return std::unexpected(kRecorderLockFailed);
  auto answer = recorder_exchange(*host, rec::RecStop{}, host->reply_wait);
  // Released before anything else: the insert takes the library lock.
  host.unlock();
  if (!answer) return std::unexpected(answer.error());
  return keep_recording(state, std::get<rec::Stopped>(*answer));
}

void stop_recording_at_exit(AppState& state, std::chrono::milliseconds wait) {
  try {
    auto host = state.recorder_state.lock();  // at exit a broken lock is no reason to lose audio
    if (!host->recording || !host->child) return;
    // A recorder that has gone took its recording with it; starting a new one would not help.
    if (host->child->try_wait()) return;
    auto answer = recorder_exchange(*host, rec::RecStop{}, wait, /*renew=*/false);
    host.unlock();
    if (!answer) {
      append_log(state.data_dir, "Couldn't stop the recording at exit: " + answer.error());
      return;
    }
    auto meeting = keep_recording(state, std::get<rec::Stopped>(*answer));
    if (!meeting) append_log(state.data_dir, "Couldn't store the recording at exit: " + meeting.error());
  } catch (...) {
    // The exit step goes on whatever happens here.
  }
}

}  // namespace qv
