#include "recorder_host/recorder_host.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app_state.h"
#include "common/io_error.h"
#include "core/data_layout.h"
#include "core/library.h"
#include "core/meetings.h"
#include "core/settings.h"
#include "core/unlisted_recordings.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"
#include "tests/support/wav_builder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool sigpipe_ignored = [] {
  ::signal(SIGPIPE, SIG_IGN);  // as main does
  return true;
}();

// Long enough that a loaded machine still starts the fake in time, short enough for quick tests.
constexpr auto kWait = 1000ms;
const std::string kChoose = "Choose the microphone, system audio, or both.";

Db open_db(const fs::path& data) {
  auto db = open_library(data);
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

// A data folder, a resource folder holding the fake recorder as `quenlivar-recorder`, and the state.
class RecorderHostTest : public ::testing::Test {
 protected:
  void SetUp() override { make_state(dir / "data"); }

  void make_state(const fs::path& data) {
    data_ = data;
    res_ = dir / "res";
    fs::create_directories(data_);
    fs::create_directories(res_);
    if (!fs::exists(fs::symlink_status(res_ / "quenlivar-recorder")))
      fs::create_symlink(test::fakes_dir() / "fake_recorder", res_ / "quenlivar-recorder");
    shell = std::make_shared<test::FakeShell>(data_, res_);
    state = std::make_unique<AppState>(open_db(data_), shell, data_);
    state->recorder_state.lock()->reply_wait = kWait;
  }

  void script(const std::string& text) { test::write_file(res_ / "fake_recorder.script", text); }
  std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> spawns() { return lines_of(res_ / "spawns"); }
  std::string sent() { return test::read_file(res_ / "stdin.log"); }
  std::vector<std::string> log() { return lines_of(data_ / "logs" / "quenlivar.log"); }
  int log_count(const std::string& text) {
    int n = 0;
    for (auto& l : log()) n += l.find(text) != std::string::npos;
    return n;
  }
  pid_t recorder_pid() {
    auto h = state->recorder_state.lock();
    return h->child ? h->child->pid() : -1;
  }
  // Waits until the recorder has ended (it stays a zombie until the host notices).
  void wait_until_ended(pid_t pid) {
    ASSERT_TRUE(test::wait_process_end(pid, test::deadline_in(std::chrono::milliseconds(3000))))
        << "recorder " << pid << " did not end";
  }
  // The host's waits on `clock`, at the product's 20 s.
  void use_clock(ManualClock& clock) {
    auto host = state->recorder_state.lock();
    host->clock = &clock;
    host->reply_wait = kRecorderReplyWait;
  }
  // The FIFO of the fake's `gate` steps, held open here; open_gate() lets one step on.
  void make_gate() {
    ASSERT_EQ(::mkfifo((res_ / "gate").c_str(), 0600), 0) << io_error_text(errno);
    gate_.reset(::open((res_ / "gate").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(gate_) << io_error_text(errno);
  }
  void open_gate() { ASSERT_TRUE(write_all(gate_.get(), "x")); }
  // A mono recording of `samples` samples at `path`, as the recorder leaves it.
  void write_recording(const std::string& path, size_t samples) {
    test::write_file(path, test::make_wav({}, std::string(samples * 2, '\x01')));
  }
  std::vector<Meeting> meetings() {
    auto stored = state->library.list(std::nullopt);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : std::vector<Meeting>{};
  }
  // Waits until the page has been sent `count` of `recorder-event` with this tag.
  bool page_heard(const std::string& tag, int count = 1) {
    const auto deadline = test::deadline_in(std::chrono::milliseconds(10000));
    for (size_t seen = 0;;) {
      auto events = shell->events();
      for (; seen < events.size(); ++seen)
        if (events[seen].second["event"] == tag && --count == 0) return true;
      if (shell->await_events(seen, deadline) == seen) return false;
    }
  }
  std::string recording_path(const std::string& answer) {
    return (data_ / "recordings").string() + "/" + fs::path(answer).filename().string();
  }

  test::TempDir dir;
  fs::path data_, res_;
  UniqueFd gate_;
  std::shared_ptr<test::FakeShell> shell;
  std::unique_ptr<AppState> state;
};

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST_F(RecorderHostTest, LinesWrittenForStartAndStop) {
  // A data folder whose name needs escaping in JSON.
  make_state(dir / "da\"ta\\dir");
  auto path = recorder_start(*state, {"system", "mic"});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).parent_path(), data_ / "recordings");
  EXPECT_EQ(fs::path(*path).extension(), ".wav");
  EXPECT_EQ(sent(), R"({"cmd":"rec_start","sources":["system","mic"],"out_path":)" + json_text(*path) + "}\n");

  auto meeting = recorder_stop(*state);
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ(sent().substr(sent().find('\n') + 1), "{\"cmd\":\"rec_stop\"}\n");
  EXPECT_EQ(meeting->wav_path, *path);  // as the fake's `stopped` named it
  EXPECT_EQ(meeting->duration_ms, 1500u);
  EXPECT_EQ(meeting->status, "recorded");

  auto again = recorder_start(*state, {"mic", "mic"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(sent().find(R"({"cmd":"rec_start","sources":["mic","mic"],"out_path":)"), std::string::npos);
  EXPECT_EQ(spawns().size(), 1u);
}

TEST_F(RecorderHostTest, StartAnswersItsOwnPathNotTheEvents) {
  script("read\nsay {\"event\":\"started\",\"out_path\":\"/elsewhere.wav\",\"sources\":[\"mic\"]}\n");
  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).parent_path(), data_ / "recordings");
  EXPECT_TRUE(fs::is_directory(data_ / "recordings"));
}

TEST_F(RecorderHostTest, RefusedSourcesStartNothing) {
  for (const std::vector<std::string>& sources :
       {std::vector<std::string>{"Mic"}, {"mic", "speaker"}, {}, {" mic"}, {"system", ""}}) {
    auto r = recorder_start(*state, sources);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kChoose);
  }
  EXPECT_FALSE(fs::exists(res_ / "spawns"));
  EXPECT_FALSE(fs::exists(data_ / "recordings"));
  EXPECT_EQ(recorder_pid(), -1);
}

TEST_F(RecorderHostTest, RecordingsFolderThatCannotBeMadeGivesTheSystemTextAlone) {
  test::write_file(data_ / "recordings", "in the way");
  auto r = recorder_start(*state, {"mic"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), io_error_text(EEXIST));
  EXPECT_FALSE(fs::exists(res_ / "spawns"));
}

// The recordings folder is a link to a disk that is not connected: the recording is refused with a
// text that names the folder and where its link leads, no recorder starts and nothing is made there.
TEST_F(RecorderHostTest, ARecordingsFolderOnADiskThatIsNotConnectedIsNamed) {
  fs::create_directory_symlink(dir / "Disk" / "recordings", data_ / "recordings");
  auto r = recorder_start(*state, {"mic"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), unreachable_folder_text(data_ / "recordings").value());
  EXPECT_FALSE(fs::exists(dir / "Disk"));
  EXPECT_FALSE(fs::exists(res_ / "spawns"));
}

TEST_F(RecorderHostTest, EveryEventRenewsTheWait) {
  // An event every 0.6 of the wait, `started` only after twice the wait.
  make_gate();
  script("read\ngate\nsay {\"event\":\"warning\",\"message\":\"a\"}\ngate\n"
         "say {\"event\":\"level\",\"rms\":0.0,\"peak\":0.0}\ngate\n"
         "say {\"event\":\"warning\",\"message\":\"b\"}\ngate\n"
         "say {\"event\":\"started\",\"out_path\":$OUT,\"sources\":$SOURCES}\n");
  ManualClock clock;
  use_clock(clock);
  const auto wait = kRecorderReplyWait;
  auto path = std::async(std::launch::async, [&] { return recorder_start(*state, {"mic", "system"}); });
  for (auto step : {wait * 6 / 10, wait * 6 / 10, wait * 6 / 10, wait * 2 / 10}) {
    ASSERT_TRUE(clock.await_waiting(1, clock.steady_now() + wait));  // the command waits afresh from now
    clock.advance(step);
    open_gate();
  }
  auto answer = path.get();
  ASSERT_TRUE(answer) << answer.error();
  // Every event went to the page on the way, in order.
  std::vector<std::string> tags;
  for (auto& [name, payload] : shell->events()) tags.push_back(payload["event"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"ready", "warning", "level", "warning", "started"}));
}

TEST_F(RecorderHostTest, SilentRecorderTimesOutAndIsReused) {
  script("noready\nread\n");  // not a word for the first command; later ones are answered
  ManualClock clock;
  use_clock(clock);
  const auto deadline = clock.steady_now() + kRecorderReplyWait;
  auto first = std::async(std::launch::async, [&] { return recorder_start(*state, {"mic"}); });
  ASSERT_TRUE(clock.await_waiting(1, deadline));
  clock.advance(kRecorderReplyWait - 1ms);
  EXPECT_TRUE(clock.await_waiting(1, deadline, 0ms));  // still waiting
  clock.advance(1ms);
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The recorder didn't respond.");
  EXPECT_FALSE(*state->recorder_state.lock()->pending->lock());  // the slot is empty again

  pid_t pid = recorder_pid();
  auto second = recorder_start(*state, {"mic"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(recorder_pid(), pid);
  EXPECT_EQ(spawns().size(), 1u);
}

TEST_F(RecorderHostTest, StopWithNoRecorderStartsOneAndPassesItsError) {
  auto r = recorder_stop(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nothing is recording.");
  EXPECT_EQ(log_count("Starting recorder " + (res_ / "quenlivar-recorder").string()), 1);
  EXPECT_EQ(spawns().size(), 1u);
}

TEST_F(RecorderHostTest, RecorderThatExitedIsReplaced) {
  ASSERT_TRUE(recorder_start(*state, {"mic"}));
  ASSERT_TRUE(recorder_stop(*state));
  pid_t first = recorder_pid();
  ::kill(first, SIGKILL);
  wait_until_ended(first);

  // Nothing was recording: the next command starts a new recorder, and recording goes on as before.
  ASSERT_TRUE(recorder_start(*state, {"mic"}));
  EXPECT_NE(recorder_pid(), first);
  EXPECT_EQ(spawns().size(), 2u);
  EXPECT_EQ(log_count("Starting recorder "), 2);
  ASSERT_TRUE(recorder_stop(*state));
  EXPECT_EQ(meetings().size(), 2u);
}

// The recorder dies while it records; the user's next step finds it. Its file, whose header the
// recorder kept current, becomes the meeting (once), and recording goes on as before.
TEST_F(RecorderHostTest, RecordingOfARecorderThatDiedIsKeptAsAMeeting) {
  enum class Next { Stop, Start, Exit };
  for (Next next : {Next::Stop, Next::Start, Next::Exit}) {
    make_state(dir / ("data" + std::to_string(static_cast<int>(next))));
    auto path = recorder_start(*state, {"mic"});
    ASSERT_TRUE(path) << path.error();
    write_recording(*path, 24000);  // 1.5 s
    const pid_t pid = recorder_pid();
    ::kill(pid, SIGKILL);
    wait_until_ended(pid);

    if (next == Next::Stop) {
      auto kept = recorder_stop(*state);
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_EQ(kept->wav_path, *path);
      EXPECT_EQ(kept->duration_ms, 1500u) << "from the file";
      EXPECT_EQ(kept->status, "recorded");
      EXPECT_EQ(recorder_pid(), pid) << "the stop starts no recorder";
    } else if (next == Next::Start) {
      ASSERT_TRUE(recorder_start(*state, {"system"}));
      EXPECT_NE(recorder_pid(), pid);
    } else {
      stop_recording_at_exit(*state, 2s);
    }
    auto stored = meetings();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].wav_path, *path);
    EXPECT_EQ(stored[0].duration_ms, 1500u);
    EXPECT_EQ(log_count("Recording " + *path + " ended without the recorder's stop. It is kept as a meeting."), 1);

    if (next != Next::Start) {
      ASSERT_TRUE(recorder_start(*state, {"mic"}));
    }
    auto again = recorder_stop(*state);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->duration_ms, 1500u) << "the new recorder's `stopped`";
    adopt_unlisted_recordings(state->library, data_);  // the next run finds no recording without a meeting
    EXPECT_EQ(meetings().size(), 2u);
  }
}

TEST_F(RecorderHostTest, RecorderThatDiesRightAfterTheStopGivesItsRecording) {
  script("read\nsay {\"event\":\"started\",\"out_path\":$OUT,\"sources\":$SOURCES}\nread\nexit 3\n");
  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path) << path.error();
  write_recording(*path, 0);  // a header and no samples yet
  // On a clock that never moves, only the end of the recorder's output can end the wait.
  ManualClock clock;
  use_clock(clock);
  auto stop = std::async(std::launch::async, [&] { return recorder_stop(*state); });
  const bool answered = stop.wait_for(10s) == std::future_status::ready;
  if (!answered) clock.advance(kRecorderReplyWait);
  auto kept = stop.get();
  ASSERT_TRUE(answered) << "still waiting after the recorder ended";
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->wav_path, *path);
  EXPECT_EQ(kept->duration_ms, 0u);
  EXPECT_EQ(log_count("Recording stopped with no audio samples. The WAV file is only a header."), 1);
  EXPECT_EQ(meetings().size(), 1u);
}

TEST_F(RecorderHostTest, LateStoppedGivesOneMeeting) {
  // The recorder freezes on the stop and answers it after the command gave up.
  make_gate();
  script("read\nsay {\"event\":\"started\",\"out_path\":$OUT,\"sources\":$SOURCES}\nread\ngate\n"
         "say {\"event\":\"stopped\",\"out_path\":$OUT,\"duration_ms\":900,\"sample_rate\":16000,"
         "\"channels\":1,\"bytes\":28844}\nsay {\"event\":\"pong\"}\n");
  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path) << path.error();
  write_recording(*path, 16000);
  ManualClock clock;
  use_clock(clock);
  const auto deadline = clock.steady_now() + kRecorderReplyWait;
  auto first = std::async(std::launch::async, [&] { return recorder_stop(*state); });
  ASSERT_TRUE(clock.await_waiting(1, deadline));
  clock.advance(kRecorderReplyWait);
  auto timed_out = first.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "The recorder didn't respond.");
  EXPECT_TRUE(meetings().empty());

  open_gate();
  ASSERT_TRUE(page_heard("pong"));  // the reader is past the `stopped`, which found no command waiting
  auto kept = recorder_stop(*state);  // the recorder has nothing left to stop
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->wav_path, *path);
  EXPECT_EQ(kept->duration_ms, 1000u);

  auto again = recorder_stop(*state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Nothing is recording.");
  stop_recording_at_exit(*state, 2s);
  adopt_unlisted_recordings(state->library, data_);
  EXPECT_EQ(meetings().size(), 1u);
}

TEST_F(RecorderHostTest, ErrorEventBecomesTheCommandsText) {
  ASSERT_TRUE(recorder_start(*state, {"mic"}));
  auto r = recorder_start(*state, {"system"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A recording is already in progress.");
}

TEST_F(RecorderHostTest, StoppedWithoutAudioStillMakesAMeeting) {
  script("read\nsay {\"event\":\"started\",\"out_path\":$OUT,\"sources\":$SOURCES}\nread\n"
         "say {\"event\":\"stopped\",\"out_path\":\"/from/the/event.wav\",\"duration_ms\":0,"
         "\"sample_rate\":16000,\"channels\":1,\"bytes\":44}\n");
  Settings settings;
  settings.transcript_language = "es";
  ASSERT_TRUE(state->settings.write(settings));
  ASSERT_TRUE(recorder_start(*state, {"mic"}));
  auto m = recorder_stop(*state);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->wav_path, "/from/the/event.wav");
  EXPECT_EQ(m->duration_ms, 0u);
  EXPECT_EQ(m->status, "recorded");
  EXPECT_EQ(m->language, "es") << "the stored transcript language";
  EXPECT_EQ(log_count("Recording stopped with no audio samples. The WAV file is only a header."), 1);
  auto stored = state->library.list(std::nullopt);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0], *m);
}

TEST_F(RecorderHostTest, NotInstalled) {
  fs::remove(res_ / "quenlivar-recorder");
  auto r = recorder_stop(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The recorder is not installed with Quenlivar. Reinstall Quenlivar.");
  EXPECT_EQ(log_count("Starting recorder"), 0);
}

TEST_F(RecorderHostTest, RecorderBinVariable) {
  fs::remove(res_ / "quenlivar-recorder");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(test::fakes_dir() / "fake_recorder", dir / "elsewhere" / "myrec");

  // A folder is no program: the built-in candidates are tried, and there are none.
  ::setenv("QUENLIVAR_RECORDER_BIN", (dir / "elsewhere").c_str(), 1);
  auto r = recorder_stop(*state);
  EXPECT_EQ(r.error(), "The recorder is not installed with Quenlivar. Reinstall Quenlivar.");

  // A file without an extension is started as it is.
  ::setenv("QUENLIVAR_RECORDER_BIN", (dir / "elsewhere" / "myrec").c_str(), 1);
  r = recorder_stop(*state);
  ::unsetenv("QUENLIVAR_RECORDER_BIN");
  EXPECT_EQ(r.error(), "Nothing is recording.");
  EXPECT_EQ(log_count("Starting recorder " + (dir / "elsewhere" / "myrec").string()), 1);
}

TEST_F(RecorderHostTest, RecorderThatCannotStart) {
  fs::remove(res_ / "quenlivar-recorder");
  test::write_file(res_ / "quenlivar-recorder", "not a program");
  ::chmod((res_ / "quenlivar-recorder").c_str(), 0644);
  auto r = recorder_start(*state, {"mic"});
  ASSERT_FALSE(r);
  std::string path = (res_ / "quenlivar-recorder").string();
  EXPECT_EQ(r.error(), "Couldn't start the recorder (" + path + "): Permission denied (os error 13)");
  EXPECT_EQ(log_count("Starting recorder " + path), 1);
  EXPECT_EQ(recorder_pid(), -1);
}

TEST_F(RecorderHostTest, BrokenLocks) {
  state->recorder_state.lock()->pending->mark_broken();
  auto r = recorder_start(*state, {"mic"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Recorder lock failed.");
  EXPECT_EQ(sent(), "");  // the recorder started, but nothing was sent

  state->recorder_state.mark_broken();
  auto s = recorder_stop(*state);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Recorder lock failed.");
}

TEST_F(RecorderHostTest, WriteFailureLeavesTheChildAndAnEmptySlot) {
  // It stops reading its input (but runs on) before it answers the first command.
  make_gate();
  script("read\nclosein\nsay {\"event\":\"started\",\"out_path\":$OUT,\"sources\":$SOURCES}\ngate\n");
  ASSERT_TRUE(recorder_start(*state, {"mic"}));
  auto r = recorder_stop(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't talk to the recorder: Broken pipe (os error 32)");
  EXPECT_NE(recorder_pid(), -1);
  EXPECT_FALSE(*state->recorder_state.lock()->pending->lock());
}

TEST_F(RecorderHostTest, RecorderHasOnlyItsThreeStreams) {
  // Flooding its standard error must not stall it either.
  script("stderr 300000\n");
  ASSERT_TRUE(recorder_start(*state, {"mic"}));
  std::set<std::string> fds;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(recorder_pid()) + "/fd"))
    fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(RecorderHostTest, ExitStopsAndKeepsARunningRecording) {
  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path);
  stop_recording_at_exit(*state, 2s);
  EXPECT_EQ(sent().substr(sent().find('\n') + 1), "{\"cmd\":\"rec_stop\"}\n");
  EXPECT_FALSE(state->recorder_state.lock()->recording);
  auto stored = state->library.list(std::nullopt);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].wav_path, *path);
  EXPECT_EQ((*stored)[0].duration_ms, 1500u);
  EXPECT_EQ((*stored)[0].status, "recorded");
}

TEST_F(RecorderHostTest, ExitWithNothingRecordingSendsNothing) {
  stop_recording_at_exit(*state, 2s);
  EXPECT_FALSE(fs::exists(res_ / "spawns"));

  ASSERT_TRUE(recorder_start(*state, {"mic"}));
  ASSERT_TRUE(recorder_stop(*state));
  std::string before = sent();
  stop_recording_at_exit(*state, 2s);
  EXPECT_EQ(sent(), before);
}

TEST_F(RecorderHostTest, ExitStopIsBounded) {
  // Levels keep coming but the stop is never answered: the exit step still ends on time.
  make_gate();
  script("read\nsay {\"event\":\"started\",\"out_path\":$OUT,\"sources\":$SOURCES}\n"
         "gate\nsay {\"event\":\"level\",\"rms\":0.0,\"peak\":0.0}\n"
         "gate\nsay {\"event\":\"level\",\"rms\":0.0,\"peak\":0.0}\nsilent\n");
  ASSERT_TRUE(recorder_start(*state, {"mic"}));
  ManualClock clock;
  use_clock(clock);
  const auto deadline = clock.steady_now() + kExitStopWait;
  auto stopped = std::async(std::launch::async, [&] { stop_recording_at_exit(*state); });
  for (int level = 0; level < 2; ++level) {
    ASSERT_TRUE(clock.await_waiting(1, deadline));
    clock.advance(kExitStopWait * 4 / 10);
    open_gate();
  }
  ASSERT_TRUE(clock.await_waiting(1, deadline));  // the levels did not end the wait, nor renew it
  clock.advance(kExitStopWait * 2 / 10);
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log_count("The recorder didn't respond."), 1);
}


// ---- what a page that starts meanwhile is shown ----

// The page's view of the program, in the order a page would get it: the recorder's events (but
// `ready` and `level`, which change nothing shown), `meeting-updated` by its recording, and the
// snapshots that boot_plan answers, each queued under the current recording's lock as it does.
class ShownRecordingTest : public RecorderHostTest {
 protected:
  void SetUp() override {
    RecorderHostTest::SetUp();
    listen();
  }
  void listen() {
    {
      std::lock_guard<std::mutex> g(mu_);
      heard_.clear();
    }
    shell->on_emit = [this](const std::string& name, const Json& payload) {
      if (name == "meeting-updated") return note("meeting-updated " + payload["wavPath"].get<std::string>());
      const std::string tag = payload["event"];
      if (tag != "ready" && tag != "level") note(tag);
    };
  }
  void note(std::string what) {
    std::lock_guard<std::mutex> g(mu_);
    heard_.push_back(std::move(what));
  }
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> g(mu_);
    return heard_;
  }
  // boot_plan's recording now, asked on a thread of its own: it must not wait for a recorder
  // command that is waiting for its answer. Null when it did (after `release`, which lets the
  // command go so the test can end).
  Json snapshot(const std::function<void()>& release = {}) {
    auto asked = std::async(std::launch::async, [this] {
      Json j;
      state->current_recording->answer([&](const std::optional<RunningRecording>& r) {
        j = running_recording_json(r);
        note(j.is_null() ? "answer none" : j["stopping"] ? "answer stopping" : "answer running");
      });
      return j;
    });
    if (asked.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the snapshot waited for the recorder command";
      if (release) release();
    }
    return asked.get();
  }
  void await_sent(const std::string& text) {
    ASSERT_TRUE(test::wait_in_folder(res_, [&] { return sent().find(text) != std::string::npos; },
                                     test::deadline_in(10000ms)))
        << "the recorder never got " << text;
  }

  std::mutex mu_;
  std::vector<std::string> heard_;
};

// The page's process ends while its start is being answered, and a new page asks for its plan
// then: it is told of no recording at once (it does not wait for the start), and the answer
// reaches it after that, as `started` (a recording it then shows) or as the start's error
// (nothing runs).
TEST_F(ShownRecordingTest, AStartBeingAnsweredEndsShownOrNotRunning) {
  struct Case {
    std::string answer;  // the recorder's line
    bool runs;
  };
  const Case cases[] = {
      {R"({"event":"started","out_path":$OUT,"sources":$SOURCES})", true},
      {R"({"event":"error","message":"No capture device is available."})", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    make_state(dir / ("start" + std::to_string(n++)));
    listen();
    make_gate();
    script("read\ngate\nsay " + c.answer + "\n");
    fs::remove(res_ / "stdin.log");  // what the recorder of the case before read
    ManualClock wall(ManualClock::Sleeps::advance, Clock::WallTime(1'700'000'000'000ms));
    state->current_recording->set_clock(&wall);
    auto start = std::async(std::launch::async, [&] { return recorder_start(*state, {"mic", "system"}); });
    await_sent("rec_start");
    EXPECT_EQ(snapshot([&] { open_gate(); }), Json(nullptr));
    open_gate();
    auto path = start.get();
    ASSERT_EQ(path.has_value(), c.runs) << (path ? *path : path.error());
    if (c.runs) {
      EXPECT_EQ(snapshot(), Json::parse(R"({"path":)" + json_text(*path) +
                                        R"(,"startedMs":1700000000000,"sources":["mic","system"],"lost":[],)"
                                        R"("warnings":[],"error":"","captureEndedMs":null,"stopping":false})"));
      EXPECT_EQ(heard(), (std::vector<std::string>{"answer none", "started", "answer running"}));
    } else {
      EXPECT_EQ(snapshot(), Json(nullptr));
      EXPECT_EQ(heard(), (std::vector<std::string>{"answer none", "error", "answer none"}));
    }
    state->current_recording->set_clock(&real_clock());
    ::unlink((res_ / "gate").c_str());
  }
}

// A stop under way is shown as such, without waiting for it. One that gets no answer leaves the
// recording running; one that is answered ends it, and the page hears of the meeting made of it,
// under the path it was shown, after the snapshot that showed the stop.
TEST_F(ShownRecordingTest, AStopUnderWayIsShownUntilItsMeetingIsMade) {
  make_gate();
  script("read\nsay {\"event\":\"started\",\"out_path\":$OUT,\"sources\":$SOURCES}\n"
         "say {\"event\":\"source_lost\",\"source\":\"system\",\"message\":\"The system audio stopped.\"}\n"
         "read\nread\ngate\n"
         "say {\"event\":\"stopped\",\"out_path\":$OUT,\"duration_ms\":900,\"sample_rate\":16000,"
         "\"channels\":2,\"bytes\":57644}\n");
  auto path = recorder_start(*state, {"mic", "system"});
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(page_heard("source_lost"));
  Json running = snapshot();
  EXPECT_EQ(running["path"], *path);
  EXPECT_EQ(running["lost"], Json::parse(R"([{"source":"system","message":"The system audio stopped."}])"));
  EXPECT_EQ(running["captureEndedMs"], nullptr) << "the microphone still captures";
  EXPECT_EQ(running["stopping"], false);

  // The recorder takes the first stop and says nothing.
  ManualClock clock;
  use_clock(clock);
  auto silent = std::async(std::launch::async, [&] { return recorder_stop(*state); });
  ASSERT_TRUE(clock.await_waiting(1, clock.steady_now() + kRecorderReplyWait));
  EXPECT_EQ(snapshot()["stopping"], true);
  clock.advance(kRecorderReplyWait);
  EXPECT_EQ(silent.get().error(), "The recorder didn't respond.");
  EXPECT_EQ(snapshot()["stopping"], false);

  // The second one is answered once the gate opens.
  auto stop = std::async(std::launch::async, [&] { return recorder_stop(*state); });
  ASSERT_TRUE(clock.await_waiting(1, clock.steady_now() + kRecorderReplyWait));
  Json stopping = snapshot([&] { open_gate(); });
  EXPECT_EQ(stopping["stopping"], true);
  EXPECT_EQ(stopping["path"], *path);
  open_gate();
  auto meeting = stop.get();
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ(meeting->wav_path, *path);
  EXPECT_EQ(snapshot(), Json(nullptr));
  EXPECT_EQ(heard(), (std::vector<std::string>{"started", "source_lost", "answer running", "answer stopping",
                                               "answer running", "answer stopping", "stopped",
                                               "meeting-updated " + *path, "answer none"}));
}

// What the recorder tells of a recording is in the snapshot, whenever the page asks: the warnings
// told at its start (not those of a start that failed before it), the sources it lost, the error
// that ended its writing, and when its capture ended: at the loss of its last source. Its stop
// then keeps what was written, and nothing is shown any more.
TEST_F(ShownRecordingTest, TheSnapshotCarriesWhatTheRecorderToldOfTheRecording) {
  const std::string no_system = "System audio isn't available: no playback device.";
  const std::string mic_gone = "The requested device is no longer available. No source is left to record.";
  const std::string disk_full = "Couldn't write the recording: No space left on device (os error 28)";
  auto say = [](const std::string& line) { return "say " + line + "\n"; };
  make_gate();
  script("read\n" + say(R"({"event":"warning","message":"An earlier start's warning."})") +
         say(R"({"event":"error","message":"No capture device is available."})") + "read\n" +
         say(R"({"event":"warning","message":)" + json_text(no_system) + "}") +
         say(R"({"event":"started","out_path":$OUT,"sources":["mic"]})") + "gate\n" +
         say(R"({"event":"source_lost","source":"mic","message":)" + json_text(mic_gone) + "}") + "gate\n" +
         say(R"({"event":"error","message":)" + json_text(disk_full) + "}") + "read\n" +
         say(R"({"event":"error","message":)" + json_text(disk_full) + "}"));
  ManualClock wall(ManualClock::Sleeps::advance, Clock::WallTime(1'700'000'000'000ms));
  state->current_recording->set_clock(&wall);
  EXPECT_EQ(recorder_start(*state, {"mic", "system"}).error(), "No capture device is available.");
  auto path = recorder_start(*state, {"mic", "system"});
  ASSERT_TRUE(path) << path.error();
  wall.advance(4000ms);
  open_gate();
  ASSERT_TRUE(page_heard("source_lost"));
  wall.advance(1000ms);
  open_gate();
  ASSERT_TRUE(page_heard("error", 2));

  Json shown = snapshot();
  EXPECT_EQ(shown["startedMs"], 1'700'000'000'000);
  EXPECT_EQ(shown["warnings"], Json::array({no_system}));
  EXPECT_EQ(shown["lost"], Json::parse(R"([{"source":"mic","message":)" + json_text(mic_gone) + "}]"));
  EXPECT_EQ(shown["error"], disk_full);
  EXPECT_EQ(shown["captureEndedMs"], 1'700'000'004'000);
  EXPECT_EQ(shown["stopping"], false);
  state->current_recording->set_clock(&real_clock());

  write_recording(*path, 16000);
  auto kept = recorder_stop(*state);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->wav_path, *path);
  EXPECT_EQ(kept->duration_ms, 1000u) << "what was written";
  EXPECT_EQ(snapshot(), Json(nullptr));
}

// A second start while a recording runs (a page shown again while the first start was being
// answered pressed Record) is refused as the recorder would refuse it, without the recorder: the
// refusal is no news of the running recording, which its stop then keeps.
TEST_F(ShownRecordingTest, ASecondStartIsRefusedAndLeavesTheRecordingAsItIs) {
  // No script: the fake answers as the real recorder does, and refuses a start while it records.
  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(recorder_start(*state, {"mic", "system"}).error(), "A recording is already in progress.");
  Json shown = snapshot();
  EXPECT_EQ(shown["path"], *path);
  EXPECT_EQ(shown["error"], "");
  EXPECT_EQ(shown["captureEndedMs"], nullptr);
  EXPECT_EQ(lines_of(res_ / "stdin.log").size(), 1u) << sent();

  auto kept = recorder_stop(*state);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->wav_path, *path);
  EXPECT_EQ(heard(), (std::vector<std::string>{"started", "answer running", "stopped",
                                               "meeting-updated " + *path}));
}

// The warnings of a start that ends without its `started`, because its recorder died or its answer
// never came in time, go with it: the next recording shows none of them.
TEST_F(ShownRecordingTest, AStartThatEndsWithoutStartedLeavesNoWarningsToTheNext) {
  const std::string warned = "say {\"event\":\"warning\",\"message\":\"System audio isn't available.\"}\n";
  const std::string started = "say {\"event\":\"started\",\"out_path\":$OUT,\"sources\":[\"mic\"]}\n";
  struct Case {
    std::string name, first_script;
    bool dies;
  };
  const Case cases[] = {
      {"the recorder dies", "read\n" + warned + "exit 1\n", true},
      // Silent after its warning until the next start, which it answers.
      {"the answer never comes", "read\n" + warned + "read\n" + started, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_state(dir / ("start" + std::to_string(n++)));
    listen();
    script(c.first_script);
    EXPECT_EQ(recorder_start(*state, {"mic", "system"}).error(), "The recorder didn't respond.");
    if (c.dies) {
      wait_until_ended(recorder_pid());  // so the next start finds it gone
      script("read\n" + started);
    }
    auto second = recorder_start(*state, {"mic"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(snapshot()["warnings"], Json::array());
  }
}

// A clock that fails (as an allocation may) once armed: a stop that throws on its way.
class FailingClock final : public Clock {
 public:
  std::atomic<bool> armed{false};
  WallTime now() override { return real_clock().now(); }
  SteadyTime steady_now() override {
    if (armed) throw std::bad_alloc();
    return real_clock().steady_now();
  }
  void sleep_for(std::chrono::nanoseconds d) override { real_clock().sleep_for(d); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) override {
    return real_clock().wait_until(lock, cv, deadline, ready);
  }
  std::chrono::milliseconds poll_timeout(std::chrono::nanoseconds left) override {
    return real_clock().poll_timeout(left);
  }
};

// A stop that throws is a stop that failed: no stop stays under way, and the recording is shown
// running on.
TEST_F(ShownRecordingTest, AStopThatThrowsLeavesNoStopUnderWay) {
  script("read\nsay {\"event\":\"started\",\"out_path\":$OUT,\"sources\":$SOURCES}\nsilent\n");
  auto path = recorder_start(*state, {"mic"});
  ASSERT_TRUE(path) << path.error();
  FailingClock failing;
  state->recorder_state.lock()->clock = &failing;
  failing.armed = true;
  EXPECT_THROW(recorder_stop(*state), std::bad_alloc);
  Json shown = snapshot();
  EXPECT_EQ(shown["path"], *path);
  EXPECT_EQ(shown["stopping"], false);
  EXPECT_EQ(heard(), (std::vector<std::string>{"started", "answer running"}));
}

}  // namespace
}  // namespace qv
