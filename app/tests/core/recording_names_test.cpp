/*
 * Tests recording file naming: next_recording_path hands out timestamped .wav paths in a directory
 * and adds -2, -3 and so on when a name for the same second is on disk or already handed out.
 * recording_started_ms reads the start second back from such names and rejects anything off that
 * form. Import temporary files sit beside their destination under a prefixed name.
 */
#include "core/recording_names.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/local_time.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

using test::TempDir;

TEST(RecordingNames, SameSecondGetsNumberedNames) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const std::string base = format_local_time(now, "%Y-%m-%d-%H%M%S");
  // A file of the first name already lies there (from an earlier run).
  test::write_file(dir / (base + ".wav"), "RIFF");
  // The plain name exists on disk, so numbering starts at -2.
  EXPECT_EQ(next_recording_path(dir.path(), now), dir / (base + "-2.wav"));
  // Not yet created on disk, but handed out: the next caller in the same second gets another name.
  EXPECT_EQ(next_recording_path(dir.path(), now), dir / (base + "-3.wav"));
  // Here -3 was only handed out and -4 exists on disk, so both are skipped and the result is -5.
  test::write_file(dir / (base + "-4.wav"), "RIFF");
  EXPECT_EQ(next_recording_path(dir.path(), now), dir / (base + "-5.wav"));
  // A new second starts from its plain name.
  const auto later = now + std::chrono::seconds(1);
  EXPECT_EQ(next_recording_path(dir.path(), later),
            dir / (format_local_time(later, "%Y-%m-%d-%H%M%S") + ".wav"));
}

TEST(RecordingNames, NameForm) {
  TempDir dir;
  auto p = next_recording_path(dir.path());
  EXPECT_EQ(p.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(\d{4}-\d\d-\d\d-\d{6}\.wav)")))
      << p;
}

// No file is ever created, so 8 threads × 25 calls = 200 distinct names can only come from the
// function's own record of names handed out, shared across threads.
TEST(RecordingNames, ThreadsNeverShareAName) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  std::mutex m;
  std::set<std::filesystem::path> names;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto p = next_recording_path(dir.path(), now);
        std::lock_guard<std::mutex> g(m);
        names.insert(p);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(names.size(), 200u);
}

TEST(RecordingNames, StartIsReadBackFromTheName) {
  const auto now = std::chrono::system_clock::now();
  // Truncated to whole seconds because the name carries only second precision.
  const int64_t second_ms = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() * 1000;
  const std::string base = format_local_time(now, "%Y-%m-%d-%H%M%S");
  EXPECT_EQ(recording_started_ms(base + ".wav"), second_ms);
  EXPECT_EQ(recording_started_ms(base + "-2.wav"), second_ms);
  EXPECT_EQ(recording_started_ms(base + "-13.wav"), second_ms);
  EXPECT_EQ(recording_started_ms(next_recording_path(TempDir().path(), now).filename().string()), second_ms);
  // Rejected: an uppercase extension, an empty or non-numeric suffix, an extra extension, a
  // leading character, digits glued on, month 13, hour 24, February 30, slashes, a plain word, a
  // bare extension and an import temporary name.
  for (const std::string& name :
       {base + ".WAV", base + "-.wav", base + "-x.wav", base + ".wav.part", "x" + base + ".wav", base + "1.wav",
        std::string("2024-13-01-101010.wav"), std::string("2024-05-01-241010.wav"), std::string("2024-02-30-101010.wav"),
        std::string("2024/05/01-101010.wav"), std::string("meeting.wav"), std::string(".wav"),
        import_temp_path(base + ".wav").filename().string()})
    EXPECT_FALSE(recording_started_ms(name)) << name;
}

TEST(RecordingNames, AnImportWritesBesideItsRecordingUnderANameNoRecordingHas) {
  const std::filesystem::path destination = "/data/recordings/2024-05-01-101010-2.wav";
  const auto temporary = import_temp_path(destination);
  EXPECT_EQ(temporary, "/data/recordings/quenlivar-import-2024-05-01-101010-2.wav");
  EXPECT_TRUE(is_import_temp_name(temporary.filename().string()));
  EXPECT_FALSE(is_import_temp_name(destination.filename().string()));
}

}  // namespace
}  // namespace qv
