// The window front in a process of its own (this test program run again with a filter), with a
// small probe page: the page's local storage must survive a restart, the addresses convertFileSrc
// gives (the media route) must serve files of the data folder with ranges and refuse others, and
// commands must round-trip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "common/env.h"
#include "platform/process.h"
#include "platform/window/window_front.h"
#include "tests/support/test_support.h"
#include "tests/support/brotli_pack.h"
#include "tests/support/loopback_server.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

using test::brotli_pack;

constexpr const char* kProbePage = R"HTML(<!doctype html><html><head><title>probe</title></head><body>
<script type="module">
const q = window.__QUENLIVAR__;
const out = { bridge: typeof q };
out.place = { x: screenX, y: screenY, width: outerWidth, height: outerHeight, screenWidth: screen.width, screenHeight: screen.height };
for (const n of [1, 2]) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob(["notes " + n], { type: "text/plain" }));
  a.download = "notes.md";
  document.body.append(a);
  a.click();
  await new Promise((r) => setTimeout(r, 400));  // one export at a time, as a user clicks
}
try {
  out.stored = localStorage.getItem("quenlivar-tour");
  localStorage.setItem("quenlivar-tour", "done");
  const info = await q.invoke("probe_info");
  const part = await fetch(q.convertFileSrc(info.inside), { headers: { Range: "bytes=4-7" } });
  out.partStatus = part.status;
  out.partRange = part.headers.get("content-range");
  out.partText = await part.text();
  const whole = await fetch(q.convertFileSrc(info.inside));
  out.wholeText = await whole.text();
  try {
    out.outsideStatus = (await fetch(q.convertFileSrc(info.outside))).status;
  } catch (e) {
    out.outsideStatus = "refused";
  }
  try { await q.invoke("no_such_command"); } catch (e) { out.unknown = e; }
  // How answers and events arrive: the program's JSON text, read by JSON.parse, in one order.
  const parse = JSON.parse;
  out.texts = [];
  JSON.parse = function noted(text, reviver) {
    if (typeof text === "string") out.texts.push(text);
    return parse.call(JSON, text, reviver);
  };
  const events = [];
  const stop = await q.listen("probe-event", (payload) => events.push(payload));
  out.answer = await q.invoke("probe_answer");
  out.eventsBeforeAnswer = [...events];
  JSON.parse = parse;
  stop();
  // What a file dropped on the window would do: the window must stay on our page.
  location.href = "file:///etc/hostname";
  await new Promise((r) => setTimeout(r, 300));
  out.stayed = location.href;
} catch (e) {
  out.error = String(e);
}
await q.invoke("probe_done", out);
</script></body></html>)HTML";

// An answer as the library writes one: JSON text, with what script source would have to escape.
JsonText answer_text() {
  JsonText text;
  text.raw(R"({"text":"caf\u00e9 \u2028 </script> \"q\" \\","n":[1,2.5]})");
  return text;
}

// The child side (this program started again with QV_PROBE_REPORT set): runs the window until the
// probe page reports, writes the report and ends, before any test runs.
int run_probe_child(const std::string& report_path) {
  static std::vector<unsigned char> page = brotli_pack(kProbePage);
  static std::vector<EmbeddedFile> table = {{"/index.html", page, std::string(kProbePage).size()}};
  window::WindowConfig config;
  config.title = "probe";
  config.width = 400;
  config.height = 300;
  config.page = table;
  config.center = env_flag("QV_PROBE_CENTER");
  if (auto port = env_text("QV_PROBE_DEV_PORT")) config.dev_server_port = std::stoi(*port);
  window::Hooks hooks;
  hooks.invoke = [report_path](Request& r) {
    if (r.name == "probe_info") {
      auto data = r.app->app_data_dir();
      r.responder.resolve(Json{{"inside", (data / "recordings" / "a.wav").string()},
                               {"outside", (data.parent_path() / "outside.wav").string()}});
      return true;
    }
    if (r.name == "probe_answer") {
      r.app->emit("probe-event", Json{{"step", "event \u2028 caf\u00e9"}});
      r.responder.resolve(answer_text());
      return true;
    }
    if (r.name == "probe_done") {
      // The two exports finish on their own time: wait for both files before ending.
      auto downloads = fs::path(env_text("HOME").value_or("/")) / "Downloads";
      for (int i = 0; i < 100; ++i) {
        std::error_code ec;
        if (fs::file_size(downloads / "notes.md", ec) > 0 && fs::file_size(downloads / "notes (1).md", ec) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::ofstream(report_path) << std::get<Json>(r.args).dump();
      r.responder.resolve(nullptr);
      g_idle_add([](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }, nullptr);
      return true;
    }
    return false;
  };
  auto result = window::run_window(config, hooks);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return *result;
}

const bool kProbeChild = [] {
  if (auto report = env_text("QV_PROBE_REPORT")) _exit(run_probe_child(*report));
  return false;
}();

Json run_probe(const fs::path& home, const fs::path& report, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("QV_PROBE_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("QV_PROBE_REPORT=" + report.string());
  env.insert(env.end(), extra.begin(), extra.end());
  SpawnOptions options;
  options.program = fs::read_symlink("/proc/self/exe");
  options.env = env;
  options.err = Stdio::Inherit;
  auto child = Child::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto status = child->wait_for(std::chrono::seconds(60));
  EXPECT_TRUE(status && status->success()) << (status ? status->describe() : "still running");
  if (!status) child->kill_tree();
  return Json::parse(test::read_file(report), nullptr, false);
}

// Whether the page's window lies in the middle of the screen (within a pixel).
bool centred(const Json& place) {
  if (!place.is_object()) return false;
  auto off = [&](const char* pos, const char* size, const char* screen) {
    return std::abs(place.value(pos, 0) - (place.value(screen, 0) - place.value(size, 0)) / 2);
  };
  return off("x", "width", "screenWidth") <= 1 && off("y", "height", "screenHeight") <= 1;
}

// A home whose data folder holds the recording the probe asks for, with a file beside it.
struct ProbeHome : ::testing::Test {
  test::TempDir home;
  void SetUp() override {
    ASSERT_TRUE(env_text("DISPLAY")) << "the window tests need a display (scripts/test starts Xvfb)";
    fs::create_directories(home / "data" / "com.quenlivar.app" / "recordings");
    test::write_file(home / "data" / "com.quenlivar.app" / "recordings" / "a.wav", "RIFF0123456789");
    test::write_file(home / "data" / "outside.wav", "secret");
  }
};
using WebView = ProbeHome;

TEST_F(WebView, StorageSurvivesARestartAndAssetsFollowTheScope) {
  Json first = run_probe(home.path(), home / "report1.json");
  SCOPED_TRACE("first run: " + first.dump());
  EXPECT_EQ(first.value("bridge", ""), "object");
  EXPECT_TRUE(first["stored"].is_null()) << first.dump();
  EXPECT_EQ(first.value("partStatus", 0), 206) << first.dump();
  EXPECT_EQ(first.value("partRange", ""), "bytes 4-7/14");
  EXPECT_EQ(first.value("partText", ""), "0123");
  EXPECT_EQ(first.value("wholeText", ""), "RIFF0123456789");
  EXPECT_NE(first["outsideStatus"], Json(200)) << first.dump();
  EXPECT_EQ(first.value("unknown", ""), "command no_such_command not found");
  EXPECT_EQ(first.value("stayed", ""), "quenlivar://localhost/index.html");
  EXPECT_FALSE(centred(first["place"])) << "the window was centred though its configuration does not ask for it";

  // Both exports landed under their own names; none overwrote the other.
  auto a = test::read_file(home / "Downloads" / "notes.md"), b = test::read_file(home / "Downloads" / "notes (1).md");
  std::string listing;
  for (auto& e : fs::directory_iterator(home / "Downloads")) listing += e.path().filename().string() + ";";
  EXPECT_TRUE((a == "notes 1" && b == "notes 2") || (a == "notes 2" && b == "notes 1")) << a << " / " << b << " in " << listing;

  Json second = run_probe(home.path(), home / "report2.json");
  EXPECT_EQ(second["stored"], Json("done")) << "local storage did not survive the restart: " << second.dump();
}

// The window hands each batch of answers and events to the page as the program's JSON text, which
// the page reads with JSON.parse (a script of a large listing cost seconds to build and evaluate),
// and an event emitted before an answer still reaches the page first.
TEST_F(WebView, AnswersAndEventsReachThePageAsJsonTextInOneOrder) {
  Json report = run_probe(home.path(), home / "report.json");
  SCOPED_TRACE(report.dump());
  const std::string answer(answer_text().view());
  EXPECT_EQ(report["answer"], Json::parse(answer));
  EXPECT_EQ(report["eventsBeforeAnswer"], Json::array({Json{{"step", "event \u2028 caf\u00e9"}}}));
  ASSERT_TRUE(report["texts"].is_array());
  bool byte_for_byte = false;
  for (const auto& text : report["texts"])
    if (text.is_string() && text.get<std::string>().find("\"value\":" + answer + "}") != std::string::npos)
      byte_for_byte = true;
  EXPECT_TRUE(byte_for_byte) << "the page did not read the program's own text of the answer";
}

// A build for working on the page shows the development server's page in place of the embedded
// one, with the same bridge and assets; and a configuration that asks for it centres the window.
TEST_F(WebView, ShowsTheDevelopmentServersPageWhenGivenItsPortAndCentresWhenAsked) {
  test::LoopbackServer dev;
  dev.route("GET", "/index.html", [](const test::HttpRequest&) {
    test::HttpReply reply;
    reply.headers = {{"Content-Type", "text/html"}};
    reply.body = kProbePage;
    return reply;
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(dev.port());

  Json report = run_probe(home.path(), home / "report.json",
                          {"QV_PROBE_DEV_PORT=" + std::to_string(dev.port()), "QV_PROBE_CENTER=1"});
  SCOPED_TRACE(report.dump());
  EXPECT_EQ(report.value("bridge", ""), "object");
  EXPECT_EQ(report.value("partStatus", 0), 206);
  EXPECT_EQ(report.value("partText", ""), "0123");
  EXPECT_EQ(report.value("stayed", ""), origin + "/index.html");
  EXPECT_TRUE(centred(report["place"]));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Opener, OnlyTheFourLinkSchemes) {
  window::WindowConfig config;
  for (const char* ok : {"https://example.org/x", "HTTP://a", "mailto:me@example.org", "tel:+341"})
    EXPECT_TRUE(window::opener_allows(config.opener_scope, ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "httpx://a", "https:", "smb://h/s"})
    EXPECT_FALSE(window::opener_allows(config.opener_scope, no)) << no;
}

}  // namespace
}  // namespace qv
