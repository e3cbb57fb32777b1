// Exporting a meeting in the real window, driven with real input (xdotool) on a private Xvfb: the
// exported text lands in the user's Downloads folder, and a second export of the same meeting
// lands beside it under a free name instead of over it.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private X server, so no other test's window lies over ours: its display name once it listens.
struct PrivateDisplay {
  std::optional<Child> server;
  std::string name;

  PrivateDisplay() {
    auto xvfb = find_in_path("Xvfb");
    if (!xvfb) return;
    SpawnOptions o;
    o.program = *xvfb;
    o.args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
    o.out = Stdio::Pipe;
    auto child = Child::spawn(o);
    if (!child) return;
    server.emplace(std::move(*child));
    std::string number;
    pollfd p{server->stdout_pipe.get(), POLLIN, 0};
    char c;
    while (::poll(&p, 1, 20000) == 1 && ::read(p.fd, &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) name = ":" + number;
  }
};

std::string xdotool(const std::string& display, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = find_in_path("xdotool").value_or("xdotool");
  o.args = std::move(args);
  o.env = environment_with({{"DISPLAY", display}});
  auto r = run_and_capture(o);
  return r ? r->out : "";
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(MeetingExportWindow, TwoExportsLandInDownloadsUnderTheirOwnNames) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";

  // A computer that needs no download, whose user chose transcription only, with one meeting.
  test::TempDir tmp;
  const auto data = tmp / "data" / "com.quenlivar.app";
  fs::create_directories(data / "bin");
  fs::create_directories(data / "models");
  test::write_file(data / "bin" / "whisper-cli", "");
  test::write_file(data / "models" / "ggml-small.bin", std::string(1'000'001, '\0'));
  test::write_file(data / "settings.json",
                   R"({"locale": "en", "transcriptLanguage": "auto", "whisperModel": "small",)"
                   R"( "llmModel": "qwen2.5:7b-instruct-q4_K_M", "summaries": false, "diarize": true})");
  test::write_file(tmp / "seed.json",
                   R"([{"status": "transcribed", "transcript": "Hello.", "segments": [)"
                   R"({"startMs": 0, "endMs": 900, "text": "Hello.", "speaker": "mic"}]}])");
  SpawnOptions seed;
  seed.program = test::build_dir() / "tests" / "tools" / "seed_library";
  seed.args = {data.string(), (tmp / "seed.json").string()};
  auto seeded = run_and_capture(seed);
  ASSERT_TRUE(seeded && seeded->status.success()) << (seeded ? seeded->err : seeded.error());
  const std::string id = seeded->out.substr(0, seeded->out.find('\n'));

  SpawnOptions options;
  options.program = test::bin_dir() / "quenlivar";
  options.env = environment_with({{"HOME", tmp.path().string()},
                                  {"XDG_DATA_HOME", (tmp / "data").string()},
                                  {"XDG_CACHE_HOME", (tmp / "cache").string()},
                                  {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                  {"DISPLAY", display.name}});
  options.err = Stdio::Inherit;
  options.own_process_group = true;
  auto program = Child::spawn(options);
  ASSERT_TRUE(program) << program.error();

  // The window lies at the screen's corner at 1120 × 800; these are the points of the Library
  // button, the first entry's Open and the Meeting view's "Export text".
  const fs::path first = tmp / "Downloads" / ("quenlivar-" + id + ".txt");
  const fs::path second = tmp / "Downloads" / ("quenlivar-" + id + " (1).txt");
  auto click = [&](int x, int y) {
    xdotool(display.name, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  };
  // The page may still be starting: each round goes Library → Open → Export text until the file
  // shows up. Clicks that miss (boot screen, a list still loading) change nothing.
  EXPECT_TRUE(eventually([&] {
    click(931, 35);
    std::this_thread::sleep_for(1500ms);
    click(933, 272);
    std::this_thread::sleep_for(1500ms);
    click(931, 129);
    return eventually([&] { return fs::exists(first); }, 4s);
  }, 150s)) << "the first export never landed";
  ASSERT_TRUE(eventually([&] { return fs::file_size(first) > 0; }, 10s));
  EXPECT_FALSE(fs::exists(second));

  click(931, 129);
  ASSERT_TRUE(eventually([&] { return fs::exists(second) && fs::file_size(second) > 0; }, 20s))
      << "the second export never landed";
  const std::string text = test::read_file(first);
  EXPECT_NE(text.find("Hello."), std::string::npos) << text;
  EXPECT_EQ(test::read_file(second), text);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "Downloads")) ++files;
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace qv
