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
  EXPECT_EQ(next_recording_path(dir.path(), now), dir / (base + "-2.wav"));
  // Not yet created on disk, but handed out: the next caller in the same second gets another name.
  EXPECT_EQ(next_recording_path(dir.path(), now), dir / (base + "-3.wav"));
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

}  // namespace
}  // namespace qv
