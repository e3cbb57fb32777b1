/*
 * Tests the start and exit paths. `setup_app` lays out the data folder, opens its database, logs
 * the start and stores the state in the shell. A failing folder or an unreachable folder link
 * stops it with no state. `stop_engine` ends a process group held in an `EngineSlot`. The test
 * also checks the application context's configuration and page, and that only the exit run event
 * stops the engine.
 */
#include "startup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>

#include "core/meetings.h"
#include "platform/paths.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int count_lines(const std::string& text, const std::string& needle) {
  int n = 0;
  // Searching again from one past each match counts every occurrence, overlapping ones included.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Setup, LaysOutAnEmptyFolderAndKeepsItOnTheNextStart) {
  test::TempDir tmp;
  auto data = tmp / "com.quenlivar.app";
  auto shell = std::make_shared<test::FakeShell>(data);
  ASSERT_TRUE(setup_app(shell));
  for (const char* name : {"recordings", "transcripts", "models", "logs"}) EXPECT_TRUE(fs::is_directory(data / name));
  EXPECT_TRUE(fs::exists(data / "meetings.db"));
  auto log = test::read_file(data / "logs" / "quenlivar.log");
  EXPECT_EQ(count_lines(log, "Quenlivar opened.\n"), 1);
  ASSERT_NE(shell->state(), nullptr);
  EXPECT_EQ(shell->state()->data_dir, data);
  // Inserting a recording here lets the second start show the library is kept rather than
  // recreated.
  ASSERT_TRUE(shell->state()->library.insert((data / "recordings" / "a.wav").string(), 10, "auto"));

  // A second start on the same folder adds another "opened" line and finds the earlier recording.
  auto again = setup_core(data, shell);
  ASSERT_TRUE(again);
  EXPECT_EQ(count_lines(test::read_file(data / "logs" / "quenlivar.log"), "Quenlivar opened.\n"), 2);
  auto listed = (*again)->library.list(std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST(Setup, StopsAtTheFirstFolderThatCannotBeMade) {
  test::TempDir tmp;
  auto data = tmp / "com.quenlivar.app";
  fs::create_directories(data);
  // A plain file takes the `transcripts` name, so creating that folder fails with the OS error.
  test::write_file(data / "transcripts", "in the way");
  auto shell = std::make_shared<test::FakeShell>(data);
  auto result = setup_app(shell);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File exists (os error 17)");
  // Folders are made in order: `recordings` before the failure exists, and nothing after it is
  // made.
  EXPECT_TRUE(fs::is_directory(data / "recordings"));
  EXPECT_FALSE(fs::exists(data / "models"));
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_FALSE(fs::exists(data / "meetings.db"));
  EXPECT_EQ(shell->state(), nullptr);
}

// Every entry below `dir`: a file with its bytes, a link with where it leads, a folder as "".
std::map<std::string, std::string> entries(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error-code form stops the walk on an error instead of throwing; the check after the loop
  // reports any such error.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // `symlink_status` records a link as where it leads without following it, so a looping or
    // dangling link is read safely.
    const auto type = fs::symlink_status(it->path()).type();
    std::string& seen = out[it->path().lexically_relative(dir).string()];
    if (type == fs::file_type::symlink) seen = "-> " + fs::read_symlink(it->path()).string();
    else if (type != fs::file_type::directory) seen = test::read_file(it->path());
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// A recordings or transcripts folder linked to a disk that is not connected, or to itself: the
// start fails with a text that names the folder and where its link leads and says what to do.
// Nothing is made where the link leads, and the data folder keeps all it had.
TEST(Setup, AFolderLinkThatLeadsNowhereStopsTheStartSayingWhatToDo) {
  for (const std::string folder : {"recordings", "transcripts"}) {
    for (bool loops : {false, true}) {
      SCOPED_TRACE(folder + (loops ? " loops" : " unplugged"));
      test::TempDir tmp;
      const fs::path data = tmp / "com.quenlivar.app";
      // For a loop the link points at its own path; otherwise it points into a disk folder that
      // does not exist.
      const fs::path target = loops ? data / folder : tmp / "Disk" / folder;
      {
        auto earlier = std::make_shared<test::FakeShell>(data);
        // This shell goes out of scope at the end of the block, before the link is put in place.
        ASSERT_TRUE(setup_app(earlier));  // an earlier run
        test::write_file(data / "recordings" / "2024-05-01-101010.wav", "RIFF");
        test::write_file(data / "transcripts" / "a.md", "# Meeting");
      }
      // The real folder is moved aside within the temporary tree, so its contents stay in the
      // before-and-after snapshot.
      fs::rename(data / folder, tmp / "away");
      fs::create_directory_symlink(target, data / folder);
      const auto before = entries(tmp.path());

      auto shell = std::make_shared<test::FakeShell>(data);
      auto result = setup_app(shell);
      EXPECT_EQ(result, std::unexpected("The folder " + (data / folder).string() + " is a link to " + target.string() +
                                        ", which can't be reached. Connect the disk that holds it, or remove the link "
                                        "to let Quenlivar make an empty folder there."));
      EXPECT_EQ(shell->state(), nullptr);
      // The whole temporary tree, moved folder included, must be unchanged.
      EXPECT_EQ(entries(tmp.path()), before);
    }
  }
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for whoever adopted it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter comes two characters after the last `)`. The command name in parentheses may
  // itself contain `)`, so the search starts from the end.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ExitStep, KillsTheEngineAndItsGroup) {
  test::TempDir tmp;
  auto pid_file = tmp / "grandchild";
  SpawnOptions options;
  options.program = "/bin/sh";
  // The shell starts a background sleep, writes its pid to the file, then sleeps itself. The
  // background sleep is the grandchild that only a group kill reaches.
  options.args = {"-c", "sleep 60 & echo $! > \"$1\"; sleep 60", "sh", pid_file.string()};
  // A process group of its own lets `stop_engine` signal the engine and its children together.
  options.own_process_group = true;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child) << child.error();
  pid_t engine = child->pid();
  // Waits until the pid file has content before reading the grandchild's pid.
  ASSERT_TRUE(test::wait_in_folder(tmp.path(), [&] { return !test::read_file(pid_file).empty(); }, test::deadline_in(10s)));
  pid_t grandchild = std::stoi(test::read_file(pid_file));

  EngineSlot slot;
  slot.child.lock()->emplace(std::move(*child));
  stop_engine(slot);
  EXPECT_FALSE(slot.child.lock()->has_value());
  EXPECT_TRUE(process_gone(engine));
  // The grandchild is not this process's child, so the test polls until it ends rather than
  // waiting on it.
  EXPECT_TRUE(test::wait_process_end(grandchild, test::deadline_in(10s)));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ExitStep, EmptySlotStopsNothingAndAnEndedEngineDoesNotHang) {
  EngineSlot slot;
  // An empty slot must be stopped without error.
  stop_engine(slot);
  EXPECT_FALSE(slot.child.lock()->has_value());

  SpawnOptions options;
  options.program = "/bin/true";
  options.own_process_group = true;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child);
  // It ends by itself and stays unreaped.
  ASSERT_TRUE(test::wait_process_end(child->pid(), test::deadline_in(10s)));
  slot.child.mark_broken();  // a broken lock is used all the same
  slot.child.lock()->emplace(std::move(*child));
  auto start = std::chrono::steady_clock::now();
  stop_engine(slot);
  // An engine that already ended must not make `stop_engine` wait; two seconds is the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(slot.child.lock()->has_value());
}

TEST(Context, CarriesTheConfigurationAndThePage) {
  // The context is built by `context_on_large_stack`, and the test checks its fields against fixed
  // values.
  AppContext c = context_on_large_stack();
  EXPECT_EQ(c.identifier, "com.quenlivar.app");
  EXPECT_EQ(c.identifier, kAppIdentifier) << "the data folder and the configuration name the same identifier";
  EXPECT_EQ(c.product_name, "Quenlivar");
  EXPECT_EQ(c.version, "0.1.14");
  EXPECT_EQ(c.description, "Quenlivar \xe2\x80\x94 private on-device meeting transcriber");
  EXPECT_EQ(c.window_title, "Quenlivar");
  EXPECT_EQ(c.window_label, "main");
  EXPECT_EQ(c.width, 1120);
  EXPECT_EQ(c.height, 800);
  EXPECT_EQ(c.min_width, 390);
  EXPECT_EQ(c.min_height, 640);
  // The page must serve `/index.html` as HTML with the product's title.
  auto index = lookup_page_file(c.page, "/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->bytes.find("<title>Quenlivar</title>"), std::string::npos);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(RunEvents, OnlyTheExitEventStopsTheEngine) {
  test::TempDir tmp;
  auto shell = std::make_shared<test::FakeShell>(tmp / "data");
  ASSERT_TRUE(setup_app(shell));
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  options.own_process_group = true;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  EngineSlot& engine = shell->state()->engine;
  engine.child.lock()->emplace(std::move(*child));

  // None of these events may touch the engine: the slot keeps its child and the process stays
  // alive.
  for (auto ignored : {RunEvent::Ready, RunEvent::ExitRequested, RunEvent::WindowEvent}) on_run_event(shell, ignored);
  ASSERT_TRUE(engine.child.lock()->has_value());
  EXPECT_FALSE(process_gone(pid));

  on_run_event(shell, RunEvent::Exit);  // no recording runs: only the engine is stopped
  EXPECT_FALSE(engine.child.lock()->has_value());
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace qv
