#include "lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <system_error>
#include <thread>

#include "common/io_error.h"
#include "common/text.h"

namespace qv::recorder {
namespace {

constexpr size_t kReadBuffer = 8192;

// Lines of standard input: the bytes up to and including "\n", or up to the end.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status { line, end, error };

  // On error, `err` holds errno.
  Status next(std::string& line, int& err) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
        line.append(start, take);
        pos_ += take;
        if (nl) return Status::line;
      }
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return Status::error;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      if (n == 0) return line.empty() ? Status::end : Status::line;
    }
  }

 private:
  int fd_;
  char buf_[kReadBuffer];
  size_t pos_ = 0;
  size_t len_ = 0;
};

struct SessionState {
  std::atomic<bool> stop{false};
  std::optional<std::expected<StopSummary, std::string>> result;
};

// The body of a recording's thread: runs the session and reports its failure through the sink.
// Dropping the sink with its sender still in place closes the loop's channel.
std::expected<StopSummary, std::string> session_thread(const SessionRunner& run, const rec::RecStart& cmd,
                                                       const std::atomic<bool>& stop_requested,
                                                       std::shared_ptr<StartupSink> sink) {
  EventSink events = [&sink](rec::Event e) { (*sink)(std::move(e)); };
  std::expected<StopSummary, std::string> result;
  try {
    result = run(cmd, stop_requested, events);
  } catch (const std::exception& e) {
    result = std::unexpected(to_valid_utf8(e.what()));
  } catch (...) {
    result = std::unexpected("The recording ended unexpectedly.");
  }
  if (!result) events(rec::Error{result.error()});
  return result;
}

struct ActiveSession {
  std::thread thread;
  std::shared_ptr<SessionState> state;

  // Asks the session to stop and waits for it without a time limit.
  std::expected<StopSummary, std::string> stop_and_join() {
    state->stop.store(true);
    state->stop.notify_all();  // a runner may wait on the flag rather than look at it
    if (thread.joinable()) thread.join();
    if (!state->result) return std::unexpected("The recording ended unexpectedly.");
    return std::move(*state->result);
  }
};

class Loop {
 public:
  Loop(EventOutput& out, const SessionRunner& run, const LoopConfig& config)
      : out_(out), run_(run), config_(config) {}

  ~Loop() {
    // Whatever way the loop ends, a running recording is stopped and its file finished.
    if (active_) active_->stop_and_join();
  }

  void handle(std::string_view line) {
    auto cmd = rec::parse_command(line);
    if (!cmd) return answer(rec::Error{"Unrecognized recorder command."});
    if (std::holds_alternative<rec::Ping>(*cmd)) return answer(rec::Pong{});
    if (std::holds_alternative<rec::RecStop>(*cmd)) return rec_stop();
    rec_start(std::get<rec::RecStart>(*cmd));
  }

  void answer(rec::Event e) { emit_event(out_, std::move(e)); }

 private:
  void rec_stop() {
    if (!active_) return answer(rec::Error{"Nothing is recording."});
    ActiveSession session = std::move(*active_);
    active_.reset();
    auto result = session.stop_and_join();
    if (result) return answer(std::move(*result));
    answer(rec::Error{std::move(result.error())});
  }

  void rec_start(const rec::RecStart& cmd) {
    if (active_) return answer(rec::Error{"A recording is already in progress."});
    if (cmd.sources.empty()) return answer(rec::Error{"Choose the microphone, system audio, or both."});

    auto state = std::make_shared<SessionState>();
    auto [first_tx, first_rx] = make_channel<rec::Event>(unbounded);
    EventOutput* out = &out_;
    auto sink = std::make_shared<StartupSink>([out](rec::Event e) { emit_event(*out, std::move(e)); },
                                              std::move(first_tx));
    ActiveSession session;
    session.state = state;
    try {
      session.thread = std::thread([state, cmd, run = run_, sink]() mutable {
        state->result = session_thread(run, cmd, state->stop, std::move(sink));
      });
    } catch (const std::system_error& e) {
      return answer(rec::Error{"Couldn't start the recording: " + io_error_text(e.code())});
    }
    sink.reset();

    // One fixed deadline; the session's own lines are written by the sink.
    Clock& clock = *config_.clock;
    auto first = first_rx.recv_until(clock.steady_now() + config_.start_deadline, clock);
    if (first && std::holds_alternative<rec::Started>(*first)) {
      active_ = std::move(session);
      return;
    }
    // An error (already written), the deadline (nothing written) or a session that ended without
    // a word: stop it, wait for it, and forget its result.
    session.stop_and_join();
  }

  EventOutput& out_;
  const SessionRunner& run_;
  const LoopConfig& config_;
  std::optional<ActiveSession> active_;
};

// A closed standard stream gets /dev/null, so no file we open can take its number.
void repair_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
  // Nobody reads our standard error: nothing may ever block or fail on it.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }
}

}  // namespace

StartupSink::StartupSink(std::function<void(rec::Event)> forward, Sender<rec::Event> first)
    : forward_(std::move(forward)), first_(std::move(first)) {}

void StartupSink::operator()(rec::Event e) {
  if (std::holds_alternative<rec::Started>(e) || std::holds_alternative<rec::Error>(e)) {
    Sender<rec::Event> first;
    {
      std::lock_guard<std::mutex> g(mutex_);
      first = std::move(first_);
    }
    if (first) first.try_send(e);  // a loop that stopped waiting has dropped its end
  }
  forward_(std::move(e));
}

SessionRunner default_session_runner(std::shared_ptr<AudioBackend> backend, SessionConfig config) {
  return [backend = std::move(backend), config](const rec::RecStart& cmd, const std::atomic<bool>& stop,
                                                const EventSink& sink) {
    return run_session(cmd.sources, cmd.out_path, stop, sink, backend, config);
  };
}

void command_loop(int in_fd, EventOutput& out, const SessionRunner& run, const LoopConfig& config) {
  Loop loop(out, run, config);
  LineReader reader(in_fd);
  std::string line;
  for (;;) {
    int err = 0;
    auto status = reader.next(line, err);
    if (status == LineReader::Status::end) return;
    if (status == LineReader::Status::error) {
      return loop.answer(rec::Error{"Couldn't read a recorder command: " + io_error_text(err)});
    }
    if (!is_valid_utf8(line)) {
      return loop.answer(rec::Error{"Couldn't read a recorder command: stream did not contain valid UTF-8"});
    }
    std::string_view text(line);
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    text = trim_ws(text);
    if (text.empty()) continue;
    loop.handle(text);
  }
}

int recorder_main() {
  std::signal(SIGPIPE, SIG_IGN);
  repair_standard_streams();
  try {
    EventOutput out(1);
    emit_event(out, rec::Ready{});
    command_loop(0, out, default_session_runner(default_audio_backend()));
  } catch (...) {
    // Nothing may end the recorder but the end of its input; there is nowhere to report this.
  }
  return 0;
}

}  // namespace qv::recorder
