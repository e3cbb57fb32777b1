#include "recorder_host/recorder_host.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "app_state.h"
#include "common/env.h"
#include "common/files.h"
#include "common/io_error.h"
#include "common/text.h"
#include "core/log.h"
#include "platform/paths.h"
#include "recorder_host/recorder_reader.h"
#include "recorder_host/recording_meeting.h"
#include "core/data_layout.h"
#include "core/recording_names.h"

namespace qv {

namespace fs = std::filesystem;

constexpr const char* kRecorderLockFailed = "Recorder lock failed.";
constexpr const char* kChooseSources = "Choose the microphone, system audio, or both.";
constexpr const char* kNoResponse = "The recorder didn't respond.";
constexpr const char* kInProgress = "A recording is already in progress.";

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
    // It has exited (and is reaped now). Its reader ends by itself at the end of its output, with
    // the slot it was given.
    host.child.reset();
    host.stdin_pipe.reset();
    host.pending = std::make_shared<ReplySlot>();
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
  // Made absolute, as the recorder starts in its own working folder.
  std::error_code ec;
  options.program = std::filesystem::absolute(*program, ec);
  if (ec) options.program = *program;
  if (!host.folder.empty()) options.cwd = host.folder;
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
    std::thread(recorder_reader, host.current, host.pending, std::move(child->stdout_pipe)).detach();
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

std::expected<rec::Event, NoAnswer> recorder_exchange(RecorderHost& host, const rec::Command& cmd,
                                                      std::chrono::milliseconds wait, bool renew) {
  std::string line = rec::serialize_recorder_command(cmd);
  if (auto ok = ensure_recorder(host); !ok) return std::unexpected(NoAnswer{ok.error()});

  auto [sender, receiver] = make_reply_channel();
  {
    auto slot = host.pending->lock();
    if (slot.broken()) return std::unexpected(NoAnswer{kRecorderLockFailed});
    // In place before the line is written, so an answer cannot arrive unseen.
    *slot = std::move(sender);
  }
  SlotClearer clear{*host.pending};

  line.push_back('\n');
  if (auto w = write_all(host.stdin_pipe.get(), line); !w)
    return std::unexpected(NoAnswer{"Couldn't talk to the recorder: " + w.error()});

  Clock& clock = *host.clock;
  auto deadline = clock.steady_now() + wait;
  for (;;) {
    if (renew) deadline = clock.steady_now() + wait;
    auto event = receiver.recv_until(deadline, clock);
    // Disconnected: the reader dropped the sender at the end of the recorder's output.
    if (!event) return std::unexpected(NoAnswer{kNoResponse, event.error() == RecvError::disconnected});
    if (auto* err = std::get_if<rec::Error>(&*event)) return std::unexpected(NoAnswer{err->message, true});
    if (is_answer(cmd, *event)) return std::move(*event);
  }
}

std::expected<rec::Source, std::string> parse_source(std::string_view name) {
  if (auto s = rec::source_from_name(name)) return *s;
  return std::unexpected(kChooseSources);
}

// ---- The page commands -----------------------------------------------------------------------

namespace {

// The recording's path as its command carries it: relative to the recorder's working folder when
// the path is not valid UTF-8 (the file's own name always is), which JSON text cannot carry.
std::string path_for_recorder(const RecorderHost& host, const std::string& path) {
  if (is_valid_utf8(path) || host.folder.empty()) return path;
  return fs::path(path).lexically_relative(host.folder).string();
}

// Whether the host's recorder has exited; it is reaped then, and the next exchange replaces it.
bool recorder_exited(RecorderHost& host) { return host.child && host.child->try_wait(); }

// The recording started here, when its recorder has exited: it took no stop, and its file is all
// there is of it.
std::optional<std::string> take_if_exited(RecorderHost& host) {
  if (!host.recording || !recorder_exited(host)) return std::nullopt;
  return std::exchange(host.recording, std::nullopt);
}

// A meeting kept outside a stop: its failure is logged, and the page finds the meeting in the library.
void keep_unfinished(AppState& state, CurrentRecording& current, const std::string& wav) {
  auto meeting = meeting_of_unfinished(state, wav);
  if (!meeting) append_log(state.data_dir, "Couldn't keep recording " + wav + " as a meeting: " + meeting.error());
  // What is shown of it goes, and the meeting kept of it is announced.
  current.ended(wav, meeting ? &*meeting : nullptr);
}

// Sends the stop and makes the meeting; the recorder lock is released before the library is used.
std::expected<Meeting, std::string> stop_and_keep(AppState& state, Guarded<RecorderHost>::Lock host,
                                                  std::chrono::milliseconds wait, bool renew) {
  const std::shared_ptr<CurrentRecording> current = host->current;
  StopUnderWay stop(*current);  // of the recording the page is shown, that this stop ends
  std::optional<std::string> unfinished = take_if_exited(*host);
  std::expected<rec::Event, NoAnswer> answer = std::unexpected(NoAnswer{kNoResponse, true});
  if (!unfinished) {
    answer = recorder_exchange(*host, rec::RecStop{}, wait, renew);
    if (!answer && !answer.error().settled) {
      // The recorder may still answer: the recording runs on.
      stop.failed();
      return std::unexpected(answer.error().text);
    }
    unfinished = std::exchange(host->recording, std::nullopt);
  }
  // Over: a `stopped` that came, or none that can come. The recorder holds the recording no more,
  // so from here on it is not shown as running, whatever fails.
  stop.over(unfinished);
  if (answer) {
    auto& stopped = std::get<rec::Stopped>(*answer);
    stopped.out_path = path_from_recorder(host->folder, stopped.out_path);
  }
  host.unlock();
  std::expected<Meeting, std::string> meeting =
      answer       ? meeting_of_stopped(state, std::get<rec::Stopped>(*answer))
      : unfinished ? meeting_of_unfinished(state, *unfinished)
                   : std::unexpected(answer.error().text);
  stop.ended(meeting ? &*meeting : nullptr);
  return meeting;
}

}  // namespace

std::expected<std::string, std::string> recorder_start(AppState& state, const std::vector<std::string>& sources) {
  std::vector<rec::Source> kinds;
  for (const std::string& name : sources) {
    auto s = parse_source(name);
    if (!s) return std::unexpected(s.error());
    kinds.push_back(*s);
  }
  if (kinds.empty()) return std::unexpected(kChooseSources);

  fs::path folder = recordings_dir(state.data_dir);
  if (auto made = create_data_subfolder(folder); !made) return std::unexpected(made.error());
  std::string path = next_recording_path(state.recording_names, folder).string();

  auto host = state.recorder_state.lock();
  if (host.broken()) return std::unexpected(kRecorderLockFailed);
  std::optional<std::string> unfinished = take_if_exited(*host);
  // Refused here, as the recorder would refuse it: its refusal would reach every page as an error
  // told while the recording runs, which is that recording's own failure.
  if (host->recording && host->child) return std::unexpected(kInProgress);
  auto answer = [&] {
    const StartUnderWay starting(*host->current);
    return recorder_exchange(*host, rec::RecStart{std::move(kinds), path_for_recorder(*host, path)}, host->reply_wait);
  }();
  if (answer) {
    // A recorder that starts anew has ended the recording it had, whose `stopped` never came.
    if (host->recording) unfinished = std::exchange(host->recording, std::nullopt);
    host->recording = path;
  }
  const std::shared_ptr<CurrentRecording> current = host->current;
  host.unlock();
  if (unfinished) keep_unfinished(state, *current, *unfinished);
  if (!answer) return std::unexpected(answer.error().text);
  return to_valid_utf8(path);  // the path chosen here, not the event's
}

std::expected<Meeting, std::string> recorder_stop(AppState& state) {
  auto host = state.recorder_state.lock();
  if (host.broken()) return std::unexpected(kRecorderLockFailed);
  const auto wait = host->reply_wait;
  return stop_and_keep(state, std::move(host), wait, /*renew=*/true);
}

void stop_recording_at_exit(AppState& state, std::chrono::milliseconds wait) {
  try {
    auto host = state.recorder_state.lock();  // at exit a broken lock is no reason to lose audio
    if (!host->recording || !host->child) return;
    auto meeting = stop_and_keep(state, std::move(host), wait, /*renew=*/false);
    if (!meeting) append_log(state.data_dir, "Couldn't keep the recording at exit: " + meeting.error());
  } catch (...) {
    // The exit step goes on whatever happens here.
  }
}

}  // namespace qv
