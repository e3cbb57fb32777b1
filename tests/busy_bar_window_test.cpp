// A transcribing meeting in the real window on a private Xvfb and on a private headless Wayland
// compositor, displays where no GPU renders: its bar pulses, and the web process draws the page
// without compositing. Composited, it drew every frame of the pulse on the CPU through a software GL
// renderer and kept three of eight cores busy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_programs.h"
#include "tests/support/test_support.h"
#include "tests/support/window_session.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The thread names of the program's web process; empty while it has none.
std::vector<std::string> web_process_threads(pid_t program) {
  auto web = test::web_process_of(program);
  if (!web) return {};
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(*web) / "task", ec))
    names.push_back(first_line(task.path() / "comm"));
  return names;
}

// The pulsing bar's opacity as drawn on every frame for 4.2 s (two periods and a little): its
// least and greatest value and how often it changed.
const std::string kSampleBar = R"JS(
if (!q("[data-pulsing]")) return null;
return await new Promise((done) => {
  let start, last, changes = 0, least = 1, most = 0;
  const frame = (now) => {
    start ??= now;
    const bar = q("[data-pulsing]");
    if (!bar) return done({ gone: now - start });
    const o = Number(getComputedStyle(bar).opacity);
    if (last !== undefined && o !== last) changes++;
    last = o;
    least = Math.min(least, o);
    most = Math.max(most, o);
    if (now - start < 4200) requestAnimationFrame(frame);
    else done({ least, most, changes });
  };
  requestAnimationFrame(frame);
});
)JS";

// Shows the Library with one transcribing meeting in the program started with `display_env` (on
// a fresh home), then watches its bar pulse and the web process's threads.
void expect_pulse_without_compositing(const std::vector<std::pair<std::string, std::string>>& display_env,
                                      bool x_display) {
  // A computer that needs no download, with one meeting left transcribing; its whisper-cli
  // prints no percentage and never ends, so the bar keeps pulsing.
  test::TempDir tmp;
  const auto data = test::prepared_data_folder(tmp.path());
  fs::create_directories(tmp / "whisper");
  test::install_fake(data / "bin" / "whisper-cli", "fake_whisper_cli", tmp / "whisper",
                     Json::parse(R"([{"stderr_lines": [], "hang": true}])"));
  const auto ids = test::seed_meetings(data, R"([{"status": "transcribing", "wav": {"ms": 1000}}])");
  ASSERT_TRUE(ids && ids->size() == 1) << (ids ? "not one meeting" : ids.error());

  auto env = test::program_env(tmp.path(), display_env);
  auto program = test::start_program(x_display ? env : test::without_x_display(env));
  ASSERT_TRUE(program) << program.error();
  auto page = test::PageHook::connect(test::hook_socket(tmp.path()), 60s);
  ASSERT_TRUE(page) << page.error();
  auto library = page->until(R"(return press("Library", q("nav"));)", 150s);
  ASSERT_TRUE(library) << library.error();

  auto pulse = page->until(kSampleBar, 60s);
  ASSERT_TRUE(pulse) << pulse.error();
  ASSERT_FALSE(pulse->contains("gone")) << "the bar went away while it was watched: " << pulse->dump();
  EXPECT_NEAR((*pulse)["most"].get<double>(), 1.0, 0.01) << pulse->dump();
  EXPECT_NEAR((*pulse)["least"].get<double>(), 0.5, 0.01) << pulse->dump();
  // Four levels down and four up every 2 s: six changes a period, not one a frame.
  EXPECT_GE((*pulse)["changes"].get<int>(), 8) << pulse->dump();
  EXPECT_LE((*pulse)["changes"].get<int>(), 16) << pulse->dump();

  // Composited, the page is drawn on a compositor thread through Mesa's software GL (llvmpipe).
  const auto threads = web_process_threads(program->pid());
  ASSERT_FALSE(threads.empty()) << "no web process below the program";
  std::string compositing;
  for (const auto& name : threads)
    if (name.find("llvmpipe") != std::string::npos || name.find("Compositor") != std::string::npos)
      compositing += (compositing.empty() ? "" : ", ") + name;
  EXPECT_EQ(compositing, "") << "the web process composites its page on the CPU";
}

TEST(BusyBarWindow, PulsesAndIsDrawnWithoutCompositingWhereNoGpuRenders) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  expect_pulse_without_compositing({{"DISPLAY", display.name}}, true);
}

// Most desktops' default session; with no X display in its environment, GTK has only the compositor.
TEST(BusyBarWindow, PulsesAndIsDrawnWithoutCompositingOnAWaylandCompositorWhereNoGpuRenders) {
  test::PrivateWayland compositor;
  ASSERT_TRUE(compositor.server && !compositor.env.empty()) << compositor.error;
  expect_pulse_without_compositing(compositor.env, false);
}

}  // namespace
}  // namespace qv
