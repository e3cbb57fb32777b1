/*
 * Tests append_log, which adds an entry to logs/quenlivar.log under the given folder: a
 * "YYYY-MM-DD HH:MM:SS" stamp, a space, the text and a newline. The logs folder is made again when
 * it is gone. Failures to write are dropped without error. Entries from several threads each land
 * whole.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace qv {
namespace {

using test::read_file;
using test::TempDir;

TEST(Log, EntryFormAndRecreatedFolder) {
  TempDir dir;
  append_log(dir.path(), "Quenlivar opened.");
  const auto file = dir / "logs" / "quenlivar.log";
  EXPECT_TRUE(std::regex_match(read_file(file), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Quenlivar opened\.\n)")))
      << read_file(file);
  // With the folder removed, the next entry must make it again; the embedded newline is written as
  // is.
  std::filesystem::remove_all(dir / "logs");
  append_log(dir.path(), "two\nlines");
  EXPECT_TRUE(std::regex_match(read_file(file), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d two\nlines\n)")));
}

TEST(Log, UnwritableLogIsIgnored) {
  TempDir dir;
  // A folder where the file should be: the open fails, the caller carries on.
  std::filesystem::create_directories(dir / "logs" / "quenlivar.log");
  append_log(dir.path(), "lost");
  // A file where the folder should be.
  TempDir other;
  test::write_file(other / "logs", "x");
  append_log(other.path(), "lost");
  // A file stands where the logs folder should be; it keeps its bytes.
  EXPECT_EQ(read_file(other / "logs"), "x");
}

TEST(Log, ConcurrentEntriesNeverInterleave) {
  TempDir dir;
  // Each text is 3000 bytes, so an entry split across writes would show as a broken line.
  const std::string long_text(3000, 'a');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) append_log(dir.path(), std::to_string(t) + long_text);
    });
  for (auto& th : threads) th.join();
  std::istringstream in(read_file(dir / "logs" / "quenlivar.log"));
  std::string line;
  int lines = 0;
  const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \da{3000})");
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_TRUE(std::regex_match(line, form)) << "line " << lines;
  }
  // 8 threads times 50 entries: a count other than 400 means entries were lost or merged.
  EXPECT_EQ(lines, 400);
}

}  // namespace
}  // namespace qv
