// Where the program keeps its library, as its environment names the home folder: a usable one is
// taken as it is, whatever the encoding of its name; without one, both the window program and the
// loopback front refuse to start with a text that says why, and make no folder anywhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/text.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kNoHome = "Couldn't find your home folder: HOME is not set to an absolute path.";

struct Start {
  std::optional<std::string> home, xdg_data_home;  // relative to the test's folder when not absolute
  std::string refusal;                            // empty: it starts
};

// Everything below `dir`, as relative paths.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

TEST(DataFolder, TheHomeFolderIsTakenAsGivenOrTheStartRefusedWithItsReason) {
  test::TempDir tmp;
  const std::string root = tmp.path().string();
  const Start starts[] = {
      {root + "/Jos\xc3\xa9", std::nullopt, ""},
      {root + "/home", root + "/d\xc3\xa1ta", ""},
      {std::nullopt, std::nullopt, kNoHome},
      {"", "", kNoHome},
      {"home", "data", kNoHome},
      // Names in Latin-1 are used as they are.
      {root + "/Jos\xe9", std::nullopt, ""},
      {root + "/home", root + "/d\xe1ta", ""},
      {"Jos\xe9", std::nullopt, kNoHome},
  };
  for (const auto& start : starts) {
    const std::string label = start.home.value_or("(no HOME)") + " " + start.xdg_data_home.value_or("(no XDG_DATA_HOME)");
    const fs::path cwd = tmp / "cwd";
    fs::create_directory(cwd);
    SpawnOptions run;
    run.program = test::build_dir() / "tests" / "quenlivar_loopback_front";
    run.cwd = cwd;
    run.env = std::vector<std::string>{"PATH=" + env_bytes("PATH").value_or("/usr/bin:/bin")};
    if (start.home) run.env->push_back("HOME=" + *start.home);
    if (start.xdg_data_home) run.env->push_back("XDG_DATA_HOME=" + *start.xdg_data_home);
    for (const auto& folder : {start.home, start.xdg_data_home})
      if (folder && fs::path(*folder).is_absolute()) fs::create_directories(*folder);

    // The window program refuses before it looks for a display.
    if (!start.refusal.empty()) {
      SpawnOptions window = run;
      window.program = test::bin_dir() / "quenlivar";
      auto refused = run_and_capture(window);
      ASSERT_TRUE(refused) << refused.error();
      EXPECT_EQ(refused->status.code, 1) << label;
      EXPECT_EQ(refused->err, "error while running Quenlivar: " + start.refusal + "\n") << label;
    }

    // With its input at its end, a program that started ends again at once.
    auto ran = run_and_capture(run);
    ASSERT_TRUE(ran) << ran.error();
    if (start.refusal.empty()) {
      EXPECT_EQ(ran->out.rfind("http://127.0.0.1:", 0), 0u) << label << ": " << ran->err;
      const fs::path data = start.xdg_data_home ? fs::path(*start.xdg_data_home) / "com.quenlivar.app"
                                                : fs::path(*start.home) / ".local" / "share" / "com.quenlivar.app";
      EXPECT_TRUE(fs::is_directory(data / "recordings")) << label;
      EXPECT_EQ(test::read_file(data / "logs" / "quenlivar.log").find("Quenlivar opened.\n"), 20u) << label;
      // Nothing at the U+FFFD spelling of a name in Latin-1.
      if (const fs::path spelled = to_valid_utf8(data.string()); spelled != data) {
        EXPECT_FALSE(fs::exists(spelled)) << label;
      }
    } else {
      EXPECT_EQ(ran->status.code, 1) << label;
      EXPECT_EQ(ran->err, start.refusal + "\n") << label;
      EXPECT_EQ(ran->out, "") << label;
      for (const auto& folder : {start.home, start.xdg_data_home}) {
        if (!folder || !fs::path(*folder).is_absolute()) continue;
        EXPECT_EQ(tree(*folder), std::vector<std::string>{}) << label;
      }
    }
    EXPECT_EQ(tree(cwd), std::vector<std::string>{}) << label << ": nothing where it was started";
    fs::remove_all(cwd);
  }
}

// The recordings folder was moved to another disk and linked back, and that disk is not
// connected: the program does not start, its error names the folder and where its link leads and
// says what to do, and it makes nothing there or anywhere else.
TEST(DataFolder, ARecordingsFolderOnADiskThatIsNotConnectedStopsTheStartSayingWhatToDo) {
  test::TempDir tmp;
  const fs::path data = tmp / "home" / ".local" / "share" / "com.quenlivar.app";
  const fs::path disk = tmp / "Disk" / "recordings";
  fs::create_directories(data);
  fs::create_directory_symlink(disk, data / "recordings");
  SpawnOptions run;
  run.program = test::build_dir() / "tests" / "quenlivar_loopback_front";
  run.cwd = tmp.path();
  run.env = std::vector<std::string>{"PATH=" + env_bytes("PATH").value_or("/usr/bin:/bin"),
                                     "HOME=" + (tmp / "home").string()};
  auto ran = run_and_capture(run);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.code, 1);
  EXPECT_EQ(ran->err, "The folder " + (data / "recordings").string() + " is a link to " + disk.string() +
                          ", which can't be reached. Connect the disk that holds it, or remove the link to let "
                          "Quenlivar make an empty folder there.\n");
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(tree(tmp.path()), (std::vector<std::string>{"home", "home/.local", "home/.local/share",
                                                        "home/.local/share/com.quenlivar.app",
                                                        "home/.local/share/com.quenlivar.app/recordings"}));
}

}  // namespace
}  // namespace qv
