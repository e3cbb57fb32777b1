#include "recorder_host/current_recording.h"

#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/meetings.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// What a page hears, in its order: each event by name (and tag), and each snapshot answered.
struct PageOrder {
  std::mutex mu;
  std::vector<std::string> heard;
  void note(std::string what) {
    std::lock_guard<std::mutex> g(mu);
    heard.push_back(std::move(what));
  }
};

std::string shown(const std::optional<RunningRecording>& r) {
  return r ? (r->stopping ? "stopping " : "running ") + r->path : "none";
}

std::string now_shown(const CurrentRecording& current) {
  std::string s;
  current.answer([&](const std::optional<RunningRecording>& r) { s = shown(r); });
  return s;
}

// A snapshot asked for while the page is being told of a change waits for it, and is queued after
// its event: a page never gets "no recording" after the event of one that began.
TEST(CurrentRecording, ASnapshotAskedDuringAChangeComesAfterItsEvent) {
  test::TempDir dir;
  auto shell = std::make_shared<test::FakeShell>(dir.path());
  CurrentRecording current(shell, "/data");
  PageOrder page;
  std::future<void> asked;
  bool answered_inside = false;
  shell->on_emit = [&](const std::string&, const Json& payload) {
    page.note("event " + payload["event"].get<std::string>());
    if (payload["event"] != "started") return;
    asked = std::async(std::launch::async, [&] {
      current.answer([&](const std::optional<RunningRecording>& r) { page.note("answer " + shown(r)); });
    });
    answered_inside = asked.wait_for(200ms) == std::future_status::ready;
  };
  current.forward(rec::Started{"recordings/a.wav", {rec::Source::mic}});
  asked.get();
  EXPECT_FALSE(answered_inside) << "the snapshot did not wait for the change being told";
  EXPECT_EQ(page.heard, (std::vector<std::string>{"event started", "answer running /data/recordings/a.wav"}));
}

// Keeping a recording that ended without its stop (its recorder died) while a newer one runs
// announces its meeting and leaves the newer one shown; the newer one's stop and end clear it.
TEST(CurrentRecording, EndOfAnOlderRecordingLeavesTheNewerOneShown) {
  test::TempDir dir;
  auto shell = std::make_shared<test::FakeShell>(dir.path());
  CurrentRecording current(shell, {});
  current.forward(rec::Started{"/r/old.wav", {rec::Source::mic}});
  current.forward(rec::Started{"/r/new.wav", {rec::Source::system}});
  Meeting old;
  old.id = "old";
  old.wav_path = "/r/old.wav";
  current.ended(std::string("/r/old.wav"), &old);
  EXPECT_EQ(now_shown(current), "running /r/new.wav");
  ASSERT_FALSE(shell->events().empty());
  EXPECT_EQ(shell->events().back().first, "meeting-updated");
  EXPECT_EQ(shell->events().back().second["wavPath"], "/r/old.wav");

  const auto path = current.stop_sent();
  EXPECT_EQ(path, std::optional<std::string>("/r/new.wav"));
  EXPECT_EQ(now_shown(current), "stopping /r/new.wav");
  current.stop_failed(path);
  EXPECT_EQ(now_shown(current), "running /r/new.wav");
  current.stop_sent();
  current.ended(path, nullptr);
  EXPECT_EQ(now_shown(current), "none");
  EXPECT_EQ(current.stop_sent(), std::nullopt);
}


// What the page is shown of a recording's capture: it ends when the last of its sources is lost
// or when the recorder says its writing failed, at that moment, and not again; an error that
// answers a start (a refused one) is that start's, and leaves the recording as it is.
TEST(CurrentRecording, CaptureEndsWithTheLastSourceOrAFailureButNotWithARefusedStart) {
  test::TempDir dir;
  auto shell = std::make_shared<test::FakeShell>(dir.path());
  ManualClock clock(ManualClock::Sleeps::advance, Clock::WallTime(1'000'000ms));
  CurrentRecording current(shell, {}, &clock);
  auto snapshot = [&] {
    Json j;
    current.answer([&](const std::optional<RunningRecording>& r) { j = running_recording_json(r); });
    return j;
  };
  using rec::Source;
  current.forward(rec::Started{"/r/a.wav", {Source::mic, Source::system}});
  clock.advance(1000ms);
  current.forward(rec::SourceLost{Source::system, "Gone."});
  EXPECT_EQ(snapshot()["captureEndedMs"], nullptr) << "the microphone still captures";

  current.start_sent();
  current.forward(rec::Error{"A recording is already in progress."});
  current.start_ended();
  EXPECT_EQ(snapshot()["error"], "");
  EXPECT_EQ(snapshot()["captureEndedMs"], nullptr);

  clock.advance(1000ms);
  current.forward(rec::SourceLost{Source::mic, "Gone too."});
  clock.advance(1000ms);
  current.forward(rec::Error{"Couldn't write the recording: No space left on device (os error 28)"});
  EXPECT_EQ(snapshot()["captureEndedMs"], 1'002'000);
  EXPECT_EQ(snapshot()["error"], "Couldn't write the recording: No space left on device (os error 28)");

  // A recording that only failed to write.
  current.forward(rec::Started{"/r/b.wav", {Source::mic}});
  clock.advance(1000ms);
  current.forward(rec::Error{"Couldn't write the recording: Input/output error (os error 5)"});
  EXPECT_EQ(snapshot()["captureEndedMs"], 1'004'000);
}

// A start's warnings go with it when it ends without its `started` (the recorder died, or the
// answer never came in time): the next recording shows only its own.
TEST(CurrentRecording, AStartThatEndsWithoutStartedTakesItsWarnings) {
  test::TempDir dir;
  auto shell = std::make_shared<test::FakeShell>(dir.path());
  CurrentRecording current(shell, {});
  {
    const StartUnderWay start(current);
    current.forward(rec::Warning{"System audio isn't available."});
  }
  {
    const StartUnderWay start(current);
    current.forward(rec::Warning{"No microphone."});
    current.forward(rec::Started{"/r/a.wav", {rec::Source::system}});
  }
  current.answer([&](const std::optional<RunningRecording>& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->warnings, std::vector<std::string>{"No microphone."});
  });
}

// However a stop leaves after its recording is over (its `stopped` came), even by an exception
// before its meeting is made, the recording is no longer shown; until then, one that fails
// leaves it running.
TEST(CurrentRecording, AStopOverEndsTheRecordingHoweverItLeaves) {
  test::TempDir dir;
  auto shell = std::make_shared<test::FakeShell>(dir.path());
  CurrentRecording current(shell, {});
  current.forward(rec::Started{"/r/a.wav", {rec::Source::mic}});
  try {
    StopUnderWay stop(current);
    throw std::runtime_error("before the answer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(now_shown(current), "running /r/a.wav");
  try {
    StopUnderWay stop(current);
    stop.over(std::string("/r/a.wav"));
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(now_shown(current), "none");

  // A recording the page was not shown ends by the host's name for its file, with its meeting.
  const size_t before = shell->events().size();
  {
    StopUnderWay stop(current);
    stop.over(std::string("/r/b.wav"));
    Meeting kept;
    kept.id = "b";
    kept.wav_path = "/r/b.wav";
    stop.ended(&kept);
  }
  ASSERT_EQ(shell->events().size(), before + 1);
  EXPECT_EQ(shell->events().back().first, "meeting-updated");
  EXPECT_EQ(shell->events().back().second["wavPath"], "/r/b.wav");
}

}  // namespace
}  // namespace qv
