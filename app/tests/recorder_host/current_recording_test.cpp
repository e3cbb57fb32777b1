#include "recorder_host/current_recording.h"

#include <chrono>
#include <future>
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
  auto now = [&] {
    std::string s;
    current.answer([&](const std::optional<RunningRecording>& r) { s = shown(r); });
    return s;
  };
  current.forward(rec::Started{"/r/old.wav", {rec::Source::mic}});
  current.forward(rec::Started{"/r/new.wav", {rec::Source::system}});
  Meeting old;
  old.id = "old";
  old.wav_path = "/r/old.wav";
  current.ended(std::string("/r/old.wav"), &old);
  EXPECT_EQ(now(), "running /r/new.wav");
  ASSERT_FALSE(shell->events().empty());
  EXPECT_EQ(shell->events().back().first, "meeting-updated");
  EXPECT_EQ(shell->events().back().second["wavPath"], "/r/old.wav");

  const auto path = current.stop_sent();
  EXPECT_EQ(path, std::optional<std::string>("/r/new.wav"));
  EXPECT_EQ(now(), "stopping /r/new.wav");
  current.stop_failed(path);
  EXPECT_EQ(now(), "running /r/new.wav");
  current.stop_sent();
  current.ended(path, nullptr);
  EXPECT_EQ(now(), "none");
  EXPECT_EQ(current.stop_sent(), std::nullopt);
}

}  // namespace
}  // namespace qv
