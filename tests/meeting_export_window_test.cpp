// Exporting a meeting in the real window on a private Xvfb, driven by the page's own buttons
// through the window's test hook: the exported text lands in the user's Downloads folder, and a
// second export of the same meeting lands beside it under a free name instead of over it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/window_session.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MeetingExportWindow, TwoExportsLandInDownloadsUnderTheirOwnNames) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";

  // A computer that needs no download, whose user chose transcription only, with one meeting.
  test::TempDir tmp;
  const auto data = test::prepared_data_folder(tmp.path());
  const auto ids = test::seed_meetings(data, R"([{"status": "transcribed", "transcript": "Hello.", "segments": [)"
                                             R"({"startMs": 0, "endMs": 900, "text": "Hello.", "speaker": "mic"}]}])");
  ASSERT_TRUE(ids && ids->size() == 1) << (ids ? "not one meeting" : ids.error());
  const std::string id = ids->front();

  auto program = test::start_program(test::program_env(tmp.path(), {{"DISPLAY", display.name}}));
  ASSERT_TRUE(program) << program.error();
  auto page = test::PageHook::connect(test::hook_socket(tmp.path()), 60s);
  ASSERT_TRUE(page) << page.error();

  // The meeting, then "Export text" once the meeting has loaded.
  auto opened = test::open_first_meeting(*page);
  ASSERT_TRUE(opened) << opened.error();
  auto pressed = page->until(R"(return q("main[data-view=meeting]") && press("Export text");)", 60s);
  ASSERT_TRUE(pressed) << pressed.error();

  const fs::path first = tmp / "Downloads" / ("quenlivar-" + id + ".txt");
  const fs::path second = tmp / "Downloads" / ("quenlivar-" + id + " (1).txt");
  auto size = [](const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
  };
  EXPECT_TRUE(test::eventually([&] { return size(first) > 0; }, 20s)) << "the first export never landed";
  EXPECT_FALSE(fs::exists(second));

  pressed = page->run(R"(return press("Export text");)");
  ASSERT_TRUE(pressed && *pressed == true) << (pressed ? pressed->dump() : pressed.error());
  ASSERT_TRUE(test::eventually([&] { return size(second) > 0; }, 20s)) << "the second export never landed";
  const std::string text = test::read_file(first);
  EXPECT_NE(text.find("Hello."), std::string::npos) << text;
  EXPECT_EQ(test::read_file(second), text);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "Downloads")) ++files;
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace qv
