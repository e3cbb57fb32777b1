// The recorder host against the real quenlivar-recorder, recording its test tone.
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "app_state.h"
#include "common/text.h"
#include "core/library.h"
#include "core/meetings.h"
#include "recorder_host/recorder_host.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set before any thread starts; the recorder inherits it.
const bool environment_ready = [] {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("QUENLIVAR_TEST_TONE", "1", 1);
  ::unsetenv("QUENLIVAR_RECORDER_BIN");
  return true;
}();

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class RealRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built recorder lies in the resource folder the host searches.
    shell = std::make_shared<test::FakeShell>(dir.path(), test::bin_dir());
    shell->on_emit = [tx = emitted.first](const std::string&, const Json&) mutable { tx.send(true); };
    auto db = open_library(dir.path());
    ASSERT_TRUE(db) << db.error();
    state = std::make_unique<AppState>(std::move(*db), shell, dir.path());
    state->recorder_state.lock()->reply_wait = 10s;
  }

  // A complete WAV: RIFF/WAVE with size fields that match the file.
  void expect_complete_wav(const std::string& path, uint64_t duration_ms) {
    std::string wav = test::read_file(path);
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_GT(duration_ms, 0u);
  }

  int level_events() {
    int n = 0;
    for (auto& [name, payload] : shell->events()) n += name == "recorder-event" && payload["event"] == "level";
    return n;
  }

  // Waits until the recorder has reported `n` levels: it has recorded for n x 50 ms or more.
  bool levels_reported(int n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (level_events() < n) {
      if (!emitted.second.recv_until(end)) return false;
    }
    return true;
  }

  test::TempDir dir;
  std::pair<Sender<bool>, Receiver<bool>> emitted = make_channel<bool>(unbounded);  // one per page event
  std::shared_ptr<test::FakeShell> shell;
  std::unique_ptr<AppState> state;
};

TEST_F(RealRecorder, RecordsTheToneIntoAMeeting) {
  auto idle = recorder_stop(*state);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), "Nothing is recording.");

  auto path = recorder_start(*state, {"mic", "system"});
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(levels_reported(8));
  auto meeting = recorder_stop(*state);
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ(meeting->wav_path, *path);
  EXPECT_EQ(meeting->status, "recorded");
  expect_complete_wav(*path, meeting->duration_ms);
  EXPECT_GT(level_events(), 0);
}

// A data folder named in Latin-1: its path cannot travel as JSON text, yet the recorder writes the
// very file the host chose (told relative to its working folder), and the meeting names it by its
// bytes. Nothing appears at the folder's U+FFFD spelling.
TEST_F(RealRecorder, RecordsIntoADataFolderNamedInLatin1) {
  const fs::path data = dir / "Jos\xe9" / "com.quenlivar.app";
  fs::create_directories(data);
  auto db = open_library(data);
  ASSERT_TRUE(db) << db.error();
  state = std::make_unique<AppState>(std::move(*db), shell, data);
  state->recorder_state.lock()->reply_wait = 10s;

  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(levels_reported(4));
  auto meeting = recorder_stop(*state);
  ASSERT_TRUE(meeting) << meeting.error();
  const fs::path wav = meeting->wav_path;
  EXPECT_EQ(wav.parent_path(), data / "recordings");
  EXPECT_EQ(*path, to_valid_utf8(meeting->wav_path)) << "answered as text";
  expect_complete_wav(meeting->wav_path, meeting->duration_ms);
  auto listed = state->library.list(std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].wav_path, meeting->wav_path);
  int started = 0;
  for (auto& [name, payload] : shell->events()) {
    if (name != "recorder-event" || payload["event"] != "started") continue;
    ++started;
    EXPECT_EQ(payload["out_path"], "recordings/" + wav.filename().string());
  }
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(fs::exists(dir / "Jos\uFFFD"));
}

TEST_F(RealRecorder, ExitStepKeepsARunningRecording) {
  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(levels_reported(6));
  stop_recording_at_exit(*state);
  auto stored = state->library.list(std::nullopt);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].wav_path, *path);
  expect_complete_wav(*path, (*stored)[0].duration_ms);
}

TEST_F(RealRecorder, KilledMidRecordingIsKeptWithWhatItWrote) {
  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path) << path.error();
  // Past the first refresh of the header's sizes, which comes after a second of recording.
  ASSERT_TRUE(levels_reported(30));
  pid_t pid = state->recorder_state.lock()->child->pid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(test::wait_process_end(pid, test::deadline_in(10s)));
  auto meeting = recorder_stop(*state);
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ(meeting->wav_path, *path);
  EXPECT_GT(meeting->duration_ms, 0u) << "the length the header gave when the recorder died";
  auto next = recorder_start(*state, {"mic"});
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(recorder_stop(*state));
}

}  // namespace
}  // namespace qv
