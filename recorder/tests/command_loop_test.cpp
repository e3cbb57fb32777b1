#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "common/guarded.h"
#include "lib.h"

using namespace qv;
using namespace qv::recorder;
using namespace std::chrono_literals;

namespace {

// The loop on its own thread, reading a pipe the test writes, writing lines the test reads.
class LoopRun {
 public:
  // The loop thread uses read_fd_, out_, run_ and config_ through `this`, so the destructor has to
  // end the loop before these members go away.
  LoopRun(SessionRunner run, LoopConfig config = {})
      : run_(std::move(run)), config_(config), written_(make_channel<std::string>(unbounded)),
        out_([tx = written_.first](std::string_view bytes) mutable {
          // Exactly one trailing newline is cut, so tests compare bare JSON; the line terminator
          // itself is only checked in ReadErrorIsReported.
          std::string_view b = bytes;
          if (b.ends_with('\n')) b.remove_suffix(1);
          tx.send(std::string(b));
        }) {
    int fds[2];
    // fds[0] is the read end the loop consumes; fds[1] is the write end that send() and
    // close_input() use.
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // std::launch::async forces a separate thread, so command_loop blocks on the pipe while the
    // test goes on writing and reading.
    done_ = std::async(std::launch::async, [this] { command_loop(read_fd_, out_, run_, config_); });
  }
  ~LoopRun() {
    // Closing the write end gives the loop end of input, which also stops a running recording;
    // without it, done_.wait() would block forever.
    close_input();
    done_.wait();
    ::close(read_fd_);
  }
  // A short or failed write fails the expectation instead of silently dropping command bytes.
  void send(std::string_view bytes) { EXPECT_EQ(::write(write_fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void close_input() {
    // Setting write_fd_ to -1 lets close_input() run from both a test and the destructor without
    // closing the descriptor twice.
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  // Ready only once command_loop has returned, which is how tests see that the loop ended.
  bool ended_within(std::chrono::milliseconds d) { return done_.wait_for(d) == std::future_status::ready; }
  // The lines written so far.
  std::vector<std::string> lines() {
    while (auto l = written_.second.try_recv()) lines_.push_back(std::move(*l));
    // Drains whatever has arrived without blocking; lines_ keeps every line seen so far, so
    // indexes stay stable across calls.
    return lines_;
  }
  // Waits until `n` lines have been written.
  std::vector<std::string> wait_lines(size_t n, std::chrono::milliseconds limit = 3000ms) {
    // One deadline covers the whole wait, not each line.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (lines().size() < n) {
      auto l = written_.second.recv_until(end);
      // On timeout the lines gathered so far are returned, possibly fewer than `n`; callers
      // therefore assert the size before indexing.
      if (!l) break;
      lines_.push_back(std::move(*l));
    }
    return lines_;
  }

 private:
  SessionRunner run_;
  LoopConfig config_;
  std::pair<Sender<std::string>, Receiver<std::string>> written_;
  std::vector<std::string> lines_;
  rec::EventOutput out_;
  int read_fd_ = -1, write_fd_ = -1;
  std::future<void> done_;
};

// A valid start of the microphone alone into /r/a.wav, used by most tests.
const std::string kStart = R"({"cmd":"rec_start","sources":["mic"],"out_path":"/r/a.wav"})";

// A session that starts at once and runs until asked to stop.
SessionRunner runs_until_stopped(std::atomic<int>* finished = nullptr) {
  // Sends `started` at once, then blocks on the atomic until the loop sets the stop flag. The
  // summary's numbers agree with each other: 1500 ms of 16 kHz mono 16-bit audio is 24000 samples,
  // or 48000 bytes, plus a 44-byte WAV header gives 48044.
  return [finished](const rec::RecStart& cmd, const std::atomic<bool>& stop, const EventSink& sink)
             -> std::expected<StopSummary, std::string> {
    sink(rec::Started{cmd.out_path, cmd.sources});
    stop.wait(false);
    if (finished) ++*finished;
    return StopSummary{cmd.out_path, 1500, 16000, 1, 48044};
  };
}

TEST(CommandLoop, AnswersEveryCommand) {
  LoopRun loop(runs_until_stopped());
  // Leading spaces, tabs and CRLF are tolerated and blank lines get no answer; rec_stop with
  // nothing running is an error, and the command name is case-sensitive, so "PING" is
  // unrecognized.
  loop.send(" \t{\"cmd\":\"ping\"}\r\n\n   \r\n{\"cmd\":\"rec_stop\"}\n{\"cmd\":\"PING\"}\n");
  loop.send(R"({"cmd":"rec_start","sources":[],"out_path":"/r/a.wav"})" "\n");
  // Two objects on one line are a single unrecognized command, while one object surrounded by
  // multi-byte UTF-8 characters is still answered with pong.
  loop.send("{\"cmd\":\"ping\"}{\"cmd\":\"ping\"}\n\xE3\x80\x80{\"cmd\":\"ping\"}\xC2\xA0\n");
  // Six answers: pong, two errors from the first send, the empty-sources error, the unrecognized
  // double object, and the last pong.
  auto lines = loop.wait_lines(6);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"event":"pong"})",
                       R"({"event":"error","message":"Nothing is recording."})",
                       R"({"event":"error","message":"Unrecognized recorder command."})",
                       R"({"event":"error","message":"Choose the microphone, system audio, or both."})",
                       R"({"event":"error","message":"Unrecognized recorder command."})",
                       R"({"event":"pong"})",
                   }));
}

TEST(CommandLoop, RecordingLifecycle) {
  LoopRun loop(runs_until_stopped());
  // The session writes `started` after handing it over: a later answer may come first, so the
  // second start waits for it.
  loop.send(kStart + "\n");
  loop.wait_lines(1);
  // The second start arrives while the first session is still running, so it is refused without
  // stopping the recording.
  loop.send(kStart + "\n");
  auto lines = loop.wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"event":"started","out_path":"/r/a.wav","sources":["mic"]})");
  EXPECT_EQ(lines[1], R"({"event":"error","message":"A recording is already in progress."})");
  // The first stop ends the session and yields its `stopped` summary; the second finds nothing
  // running.
  loop.send("{\"cmd\":\"rec_stop\"}\n{\"cmd\":\"rec_stop\"}\n");
  lines = loop.wait_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            R"({"event":"stopped","out_path":"/r/a.wav","duration_ms":1500,"sample_rate":16000,"channels":1,"bytes":48044})");
  EXPECT_EQ(lines[3], R"({"event":"error","message":"Nothing is recording."})");
}

TEST(CommandLoop, StartFailureIsOneErrorAndLeavesNothingActive) {
  LoopRun loop([](const rec::RecStart&, const std::atomic<bool>&, const EventSink&)
                   -> std::expected<StopSummary, std::string> {
    // The runner fails before sending `started`, so the failure is the only line written for the
    // start.
    return std::unexpected("Couldn't create the recordings folder: Not a directory (os error 20)");
  });
  loop.send(kStart + "\n{\"cmd\":\"rec_stop\"}\n");
  auto lines = loop.wait_lines(2);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"x({"event":"error","message":"Couldn't create the recordings folder: Not a directory (os error 20)"})x",
                       R"({"event":"error","message":"Nothing is recording."})",
                   }));
}

// A session that fails after `started` gets its error written when it ends, and the next rec_stop
// is answered with the same text instead of "Nothing is recording.".
TEST(CommandLoop, FailureAfterStartIsReportedTwice) {
  LoopRun loop([](const rec::RecStart& cmd, const std::atomic<bool>&, const EventSink& sink)
                   -> std::expected<StopSummary, std::string> {
    sink(rec::Started{cmd.out_path, cmd.sources});
    return std::unexpected("Couldn't write the recording: boom");
  });
  loop.send(kStart + "\n");
  // The two lines are `started` and the session's own failure.
  loop.wait_lines(2);
  loop.send("{\"cmd\":\"rec_stop\"}\n");
  auto lines = loop.wait_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"event":"error","message":"Couldn't write the recording: boom"})");
  EXPECT_EQ(lines[2], R"({"event":"error","message":"Couldn't write the recording: boom"})");
}

TEST(CommandLoop, StartDeadlineWritesNothingAndJoins) {
  std::atomic<bool> joined{false};
  ManualClock clock;
  LoopConfig config;  // the product's 20 s
  config.clock = &clock;
  auto gate = make_channel<bool>(unbounded);
  // The runner never sends `started` by itself; it waits until the loop gives up on it and sets
  // the stop flag.
  LoopRun loop(
      [&joined, &held = gate.second](const rec::RecStart& cmd, const std::atomic<bool>& stop, const EventSink& sink)
          -> std::expected<StopSummary, std::string> {
        stop.wait(false);
        sink(rec::Started{cmd.out_path, cmd.sources});  // too late, but still written
        // A real-time upper bound only, so a broken test cannot hang; normally the gate is
        // released within moments.
        held.recv_until(std::chrono::steady_clock::now() + 10s);  // the test looks at the lines meanwhile
        joined = true;
        return StopSummary{cmd.out_path, 0, 16000, 1, 44};
      },
      config);
  const auto t0 = clock.steady_now();
  loop.send(kStart + "\n{\"cmd\":\"ping\"}\n");
  // Blocks until the loop is waiting on the manual clock with a deadline 20 s after the start, so
  // time is only advanced once the loop is waiting.
  ASSERT_TRUE(clock.await_waiting(1, t0 + 20s));
  clock.advance(20s - 1ms);
  // With 1 ms left the loop must still be waiting, and nothing may have been written yet.
  EXPECT_TRUE(clock.await_waiting(1, t0 + 20s, 0ms));  // still waiting for the session
  EXPECT_TRUE(loop.lines().empty());
  // Reaching the deadline makes the loop set the stop flag, which releases the runner's stop.wait.
  clock.advance(1ms);
  // The loop waits for the session before it reads on: no answer to the ping yet.
  EXPECT_EQ(loop.wait_lines(1), std::vector<std::string>{R"({"event":"started","out_path":"/r/a.wav","sources":["mic"]})"});
  gate.first.send(true);
  auto lines = loop.wait_lines(2);
  // The pong is written only after the runner has returned, which shows that the loop joined the
  // session before it read the next command.
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"started","out_path":"/r/a.wav","sources":["mic"]})",
                                             R"({"event":"pong"})"}));
  loop.send("{\"cmd\":\"rec_stop\"}\n");
  lines = loop.wait_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  // A session that missed its start deadline leaves no recording behind to stop and writes no
  // `stopped` line.
  EXPECT_EQ(lines[2], R"({"event":"error","message":"Nothing is recording."})");  // no stopped
}

TEST(CommandLoop, EndOfInputStopsTheRecording) {
  std::atomic<int> finished{0};
  LoopRun loop(runs_until_stopped(&finished));
  loop.send(kStart + "\n");
  loop.wait_lines(1);
  // End of input while recording stops the session through the stop flag, and the loop then
  // returns.
  loop.close_input();
  ASSERT_TRUE(loop.ended_within(2000ms));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(loop.lines().size(), 1u);  // nobody asked: no stopped line
}

TEST(CommandLoop, InvalidUtf8EndsTheLoopAfterStoppingTheRecording) {
  std::atomic<int> finished{0};
  LoopRun loop(runs_until_stopped(&finished));
  loop.send(kStart + "\n");
  loop.wait_lines(1);
  // The 0xFF byte is not valid UTF-8: the loop stops the recording, reports the read error and
  // ends, so the ping after it is never answered.
  loop.send("{\"cmd\":\"ping\xFF\"}\n{\"cmd\":\"ping\"}\n");
  ASSERT_TRUE(loop.ended_within(2000ms));
  EXPECT_EQ(finished.load(), 1);
  auto lines = loop.lines();
  // The two lines are `started` and the read error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            R"({"event":"error","message":"Couldn't read a recorder command: stream did not contain valid UTF-8"})");
}

TEST(CommandLoop, ALastLineWithoutNewlineIsAnswered) {
  LoopRun loop(runs_until_stopped());
  // Without a newline, the command is only complete at end of input; it must still be answered
  // before the loop ends.
  loop.send("{\"cmd\":\"ping\"}");
  loop.close_input();
  ASSERT_TRUE(loop.ended_within(2000ms));
  EXPECT_EQ(loop.lines(), std::vector<std::string>{R"({"event":"pong"})"});
}

TEST(CommandLoop, ReadErrorIsReported) {
  Guarded<std::vector<std::string>> lines;
  // This writer keeps the bytes as given, so the expected line below ends with its newline.
  rec::EventOutput out([&](std::string_view b) { lines.lock()->emplace_back(b); });
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);  // read() gives EISDIR
  ASSERT_GE(fd, 0);
  // Called on the test's own thread: a read error ends the loop, so the call returns.
  command_loop(fd, out, runs_until_stopped());
  ::close(fd);
  auto g = lines.lock();
  EXPECT_EQ(*g, std::vector<std::string>{
                    "{\"event\":\"error\",\"message\":\"Couldn't read a recorder command: Is a directory (os error 21)\"}\n"});
}

// The inner writer gets every event, but only the first decisive one, `started` here, is also sent
// on the channel, and it is sent before it is written.
TEST(StartupSink, HandsOverOnlyTheFirstDecisiveEventBeforeWritingIt) {
  auto [tx, rx] = make_channel<rec::Event>(unbounded);
  std::vector<std::string> written;
  {
    StartupSink sink(
        [&](rec::Event e) {
          // The hand-over happened before the line is written.
          written.push_back(rec::event_line(e) + (rx.try_recv().has_value() ? " handed" : ""));
        },
        std::move(tx));
    sink(rec::Warning{"w"});
    // A warning is not handed over; the `started` that follows is.
    sink(rec::Started{"/a", {rec::Source::mic}});
    // Once `started` has been handed over, a later error is written only.
    sink(rec::Error{"e"});
  }
  EXPECT_EQ(written, (std::vector<std::string>{R"({"event":"warning","message":"w"})",
                                               R"({"event":"started","out_path":"/a","sources":["mic"]})" " handed",
                                               R"({"event":"error","message":"e"})"}));
  // The sink owned the Sender, so once it is destroyed the empty channel reports disconnected, not
  // empty.
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
}

}  // namespace
