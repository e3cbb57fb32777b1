/*
 * Checks the folder-opening commands against a fake shell that records each path it is asked to
 * open and can be made to fail. The tests check whether the folder is made, what the opener
 * receives, and what the log gains.
 */
#include "commands/folder_commands.h"

#include <gtest/gtest.h>

#include "app_state.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Folders : ::testing::Test {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  AppState* state = nullptr;
  void SetUp() override {
    auto s = setup_core(data, shell);
    ASSERT_TRUE(s) << s.error();
    state = *s;
  }
  std::string log() { return test::read_file(data / "logs" / "quenlivar.log"); }
  // Counts every occurrence, overlapping ones included, because each search restarts one byte
  // after the last match.
  int logged(const std::string& line) {
    int n = 0;
    auto text = log();
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
};

// The recordings folder is made again, empty, and opened; the whole log text is compared to show
// nothing was added.
TEST_F(Folders, RecordingsFolderIsMadeAgainAndOpenedWithoutLogging) {
  fs::remove_all(data / "recordings");
  auto before = log();
  ASSERT_TRUE(open_recordings_folder(*shell, *state));
  EXPECT_TRUE(fs::is_directory(data / "recordings"));
  EXPECT_TRUE(fs::is_empty(data / "recordings"));
  EXPECT_EQ(shell->opened(), std::vector<std::string>{(data / "recordings").string()});
  EXPECT_EQ(log(), before);
}

// The log line is written exactly once, before the opener runs, so it is there even though the
// opener's error comes back unchanged.
TEST_F(Folders, LogsLineIsWrittenBeforeTheOpenerEvenWhenItFails) {
  shell->open_error = "No application is registered as handling this file";
  auto r = open_logs_folder(*shell, *state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No application is registered as handling this file");
  EXPECT_EQ(logged("Opened the logs folder.\n"), 1);
  EXPECT_EQ(shell->opened(), std::vector<std::string>{(data / "logs").string()});
}

// A plain file where the logs folder belongs: making the folder fails with the system's text, the
// opener is never called, and the file keeps its content.
TEST_F(Folders, AFileNamedLogsGivesTheSystemsTextAndNoLine) {
  fs::remove_all(data / "logs");
  test::write_file(data / "logs", "not a folder");
  auto r = open_logs_folder(*shell, *state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_TRUE(shell->opened().empty());
  EXPECT_EQ(test::read_file(data / "logs"), "not a folder");
}

}  // namespace
}  // namespace qv
