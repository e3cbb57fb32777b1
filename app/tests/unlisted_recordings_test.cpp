// Recordings left without a meeting by an earlier run, met at start-up.
#include "core/unlisted_recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file_lock.h"
#include "common/local_time.h"
#include "common/wav_writer.h"
#include "core/meetings.h"
#include "core/unfinished_writes.h"
#include "startup.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"
#include "tests/support/wav_builder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string wav(uint16_t channels, size_t frames, uint32_t rate = 16000) {
  test::WavLayout layout;
  layout.channels = channels;
  layout.rate = rate;
  return test::make_wav(layout, test::pcm16(std::vector<int16_t>(frames * channels, 700)));
}

// A data folder from an earlier run, started again.
struct Folder {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path recordings = data / "recordings";
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);

  Folder() { fs::create_directories(recordings); }
  void put(const std::string& name, const std::string& bytes) { test::write_file(recordings / name, bytes); }
  AppState& start() {
    EXPECT_TRUE(setup_app(shell));
    return *shell->state();
  }
  std::vector<Meeting> meetings() {
    auto list = shell->state()->library.list(std::nullopt);
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<Meeting>{};
  }
  // The log's lines after "Quenlivar opened.", without their time stamps.
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    const std::string text = test::read_file(data / "logs" / "quenlivar.log");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      if (nl - at > 20 && text.compare(at + 20, nl - at - 20, "Quenlivar opened.") != 0)
        lines.push_back(text.substr(at + 20, nl - at - 20));
    return lines;
  }
};

TEST(UnlistedRecordings, AFinishedRecordingWithoutAMeetingBecomesOneAtStart) {
  Folder f;
  {
    // A meeting of an earlier run, written through another path to the same data folder.
    AppState& first = f.start();
    fs::create_directory_symlink(f.data, f.tmp / "link");
    ASSERT_TRUE(first.library.insert((f.tmp / "link" / "recordings" / "2024-05-01-090000.wav").string(), 100, "auto"));
    f.put("2024-05-01-090000.wav", wav(1, 1600));
  }
  f.put("2024-05-01-101010.wav", wav(1, 24000));
  f.put("2024-05-01-101010-2.wav", wav(2, 8000));
  f.start();
  // Found once: the next start finds their meetings.
  f.start();
  const auto list = f.meetings();
  ASSERT_EQ(list.size(), 3u);
  struct Expected {
    std::string name, stamp;
    uint64_t duration_ms;
  };
  for (const Expected& e : {Expected{"2024-05-01-101010-2.wav", "2024-05-01-101010", 500},
                            Expected{"2024-05-01-101010.wav", "2024-05-01-101010", 1500}}) {
    SCOPED_TRACE(e.name);
    auto m = std::find_if(list.begin(), list.end(), [&](const Meeting& m) { return m.wav_path == (f.recordings / e.name).string(); });
    ASSERT_NE(m, list.end());
    EXPECT_EQ(m->status, "recorded");
    EXPECT_EQ(m->duration_ms, e.duration_ms);
    EXPECT_EQ(format_local_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(m->created_ms)),
                                "%Y-%m-%d-%H%M%S"),
              e.stamp);
    EXPECT_EQ(m->created_ms % 1000, 0);
    EXPECT_EQ(m->language, "auto");  // the settings' transcript language, as for a stopped recording
    EXPECT_EQ(m->transcript, "");
    EXPECT_EQ(m->error, "");
  }
  EXPECT_EQ(f.log(), (std::vector<std::string>{
                         "Recovered recording " + (f.recordings / "2024-05-01-101010-2.wav").string() + " as a new meeting.",
                         "Recovered recording " + (f.recordings / "2024-05-01-101010.wav").string() + " as a new meeting.",
                     }));
}

TEST(UnlistedRecordings, WhatIsNoReadableRecordingIsLeftAloneAndLogged) {
  Folder f;
  // The recorder writes its size fields when it finishes: a recording cut off before that says 0.
  std::string unfinished = wav(1, 16000);
  std::fill(unfinished.begin() + 4, unfinished.begin() + 8, '\0');
  std::fill(unfinished.begin() + 40, unfinished.begin() + 44, '\0');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"2024-05-01-101010.wav", "not a WAV at all"},
      {"2024-05-01-101011.wav", unfinished},
      {"2024-05-01-101012.wav", wav(1, 0)},
      {"2024-05-01-101013.wav", wav(1, 44100, 44100)},
      // Not a name the program gives its recordings: not looked at.
      {"meeting.wav", wav(1, 16000)},
      {"2024-13-01-101010.wav", wav(1, 16000)},
  };
  for (const auto& [name, bytes] : files) f.put(name, bytes);
  fs::create_directory(f.recordings / "2024-05-01-101014.wav");
  f.start();
  EXPECT_TRUE(f.meetings().empty());
  for (const auto& [name, bytes] : files) EXPECT_EQ(test::read_file(f.recordings / name), bytes) << name;
  const std::string left = "Couldn't recover recording " + f.recordings.string() + "/";
  EXPECT_EQ(f.log(), (std::vector<std::string>{
                         left + "2024-05-01-101010.wav: Ill-formed WAVE file: no RIFF tag found",
                         left + "2024-05-01-101011.wav: The WAV file holds no audio samples.",
                         left + "2024-05-01-101012.wav: The WAV file holds no audio samples.",
                         left + "2024-05-01-101013.wav: The WAV file isn't 16 kHz 16-bit PCM.",
                     }));
}

TEST(UnlistedRecordings, AnImportCutShortLeavesNothing) {
  Folder f;
  // Even complete, a temporary import file is no recording: its meeting was never made.
  f.put("quenlivar-import-2024-05-01-101010.wav", wav(1, 16000));
  f.start();
  EXPECT_TRUE(f.meetings().empty());
  EXPECT_TRUE(fs::is_empty(f.recordings));
  EXPECT_EQ(f.log(), (std::vector<std::string>{"Removed unfinished import " +
                                               (f.recordings / "quenlivar-import-2024-05-01-101010.wav").string()}));
}

// Another Quenlivar on this data folder records, imports, writes a transcript copy and its
// settings and deletes a meeting while this one starts: start-up leaves every file it holds to it.
// Once that program is gone (its descriptors closed, as a crash closes them), the next start finds
// what it left as a crash leaves it.
TEST(UnlistedRecordings, WhatALivingProgramWritesIsLeftToItUntilItIsGone) {
  Folder f;
  AppState& first = f.start();
  auto doomed = first.library.insert((f.recordings / "2024-05-01-090000.wav").string(), 100, "auto");
  ASSERT_TRUE(doomed);

  WavOptions refreshed;
  refreshed.header_refresh = std::chrono::milliseconds(0);
  auto recording = WavWriter::create(f.recordings / "2024-05-01-101010.wav", 1, refreshed);
  ASSERT_TRUE(recording) << recording.error();
  ASSERT_TRUE(recording->write_samples(std::vector<int16_t>(16000, 700)));
  ASSERT_TRUE(recording->refresh_if_due());  // a readable second of audio, as a crash would leave it
  std::vector<UniqueFd> held;
  const std::vector<std::pair<fs::path, std::string>> written = {
      {f.recordings / "quenlivar-import-2024-05-01-101011.wav", wav(1, 16000)},
      {f.recordings / ("quenlivar-deleted-" + doomed->id), ""},
      {f.data / "transcripts" / "abc.md.partial", "# Meeting"},
      {f.data / "settings.json.partial", "{"},
  };
  for (const auto& [path, bytes] : written) {
    auto fd = create_held(path);
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_TRUE(write_all(fd->get(), bytes));
    held.push_back(std::move(*fd));
  }

  f.start();
  EXPECT_EQ(f.meetings().size(), 1u) << "the live recording became a meeting";
  for (const auto& [path, bytes] : written) EXPECT_EQ(test::read_file(path), bytes) << path;
  EXPECT_EQ(f.log().size(), 5u);
  for (const auto& line : f.log()) EXPECT_TRUE(line.ends_with(" alone: a running program is still writing it.")) << line;

  recording = std::unexpected("");  // its writer ends without finishing the file
  held.clear();
  f.start();
  const auto list = f.meetings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].wav_path, (f.recordings / "2024-05-01-101010.wav").string());
  EXPECT_EQ(list[0].duration_ms, 1000u);
  for (const auto& [path, bytes] : written) EXPECT_FALSE(fs::exists(path)) << path;
  const auto log = f.log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 5, log.end()),
            (std::vector<std::string>{
                "Removed unfinished import " + written[0].first.string(),
                "Finished deleting meeting " + doomed->id + ".",
                "Recovered recording " + (f.recordings / "2024-05-01-101010.wav").string() + " as a new meeting.",
                "Removed unfinished file " + written[3].first.string(),
                "Removed unfinished file " + written[2].first.string(),
            }));
}

// What was planted under a partial name, not left by a crash, is neither waited on nor followed
// at start-up: a FIFO and a link stay for the next write to clear, a second name of an outside
// file goes and the file stays as it was.
TEST(UnlistedRecordings, StartUpNeitherWaitsOnNorFollowsWhatIsPlantedUnderAPartialName) {
  Folder f;
  fs::create_directories(f.data / "transcripts");
  const fs::path outside = f.tmp / "outside";
  test::write_file(outside, "outside text");
  ASSERT_EQ(::mkfifo((f.data / "transcripts" / "a.md.partial").c_str(), 0600), 0);
  fs::create_symlink(outside, f.data / "transcripts" / "b.md.partial");
  fs::create_hard_link(outside, f.data / "settings.json.partial");
  auto done = test::answer_in_child(
      [&] {
        remove_unfinished_writes(f.data);
        return std::string("done");
      },
      test::deadline_in(std::chrono::seconds(20)));
  EXPECT_EQ(done, std::optional<std::string>("done"));
  EXPECT_EQ(test::read_file(outside), "outside text");
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.data / "settings.json.partial")));
  EXPECT_TRUE(fs::is_symlink(f.data / "transcripts" / "b.md.partial"));
}

// Two programs started at once on one data folder (two clicks on the launcher) find the same
// recordings a crash left: each becomes one meeting.
TEST(UnlistedRecordings, TwoStartsAtOnceMakeOneMeetingOfEachRecording) {
  Folder f;
  f.start();
  constexpr int kRecordings = 16;
  for (int i = 0; i < kRecordings; ++i) f.put("2024-05-01-1010" + std::to_string(10 + i) + ".wav", wav(1, 1600));
  auto other = std::make_shared<test::FakeShell>(f.data);
  std::latch ready(2);
  auto start = [&](std::shared_ptr<test::FakeShell> shell) {
    ready.arrive_and_wait();
    EXPECT_TRUE(setup_app(shell));
  };
  std::thread a(start, f.shell), b(start, other);
  a.join();
  b.join();
  std::set<std::string> recordings;
  for (const Meeting& m : f.meetings()) EXPECT_TRUE(recordings.insert(m.wav_path).second) << m.wav_path << " twice";
  EXPECT_EQ(recordings.size(), static_cast<size_t>(kRecordings));
}

// The recorder has let go of its file and the host is about to list it when a second program's
// start-up adopts it: the host's listing answers that meeting instead of making a second one.
TEST(UnlistedRecordings, ARecordingAdoptedBeforeItsStopIsListedIsListedOnce) {
  Folder f;
  f.put("2024-05-01-101010.wav", wav(1, 16000));
  AppState& second = f.start();
  ASSERT_EQ(f.meetings().size(), 1u);
  auto listed = list_recording_once(second.library, f.recordings / "2024-05-01-101010.wav", 1000, "auto");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->id, f.meetings().at(0).id);
  EXPECT_EQ(f.meetings().size(), 1u);
  // A new recording is listed as before, and once.
  f.put("2024-05-01-111111.wav", wav(1, 16000));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(list_recording_once(second.library, f.recordings / "2024-05-01-111111.wav", 1000, "auto"));
  EXPECT_EQ(f.meetings().size(), 2u);
}

}  // namespace
}  // namespace qv
