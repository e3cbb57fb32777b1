// The real program under X (Xvfb in CI) on a prepared data folder with a saved choice: its window
// and icon, its page, a page whose process ends, and a clean end when the window is closed.
// Screenshots of the window are kept in build/screens/ for a person to look at.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/tests/transcribe/transcription_fixture.h"
#include "common/env.h"
#include "common/json.h"
#include "common/wav_reader.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/support/window_session.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The process id a toplevel window names in _NET_WM_PID, or 0.
long window_pid(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success && data) {
    if (count == 1) pid = *reinterpret_cast<const long*>(data);
    XFree(data);
  }
  return pid;
}

// The shown window titled `title` of process `pid`: another program's window (of a test that ran
// just before, still closing) must not be taken for ours.
std::optional<Window> find_window(Display* d, Window w, const char* title, pid_t pid) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0 && window_pid(d, w) == pid;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title, pid);
  if (children) XFree(children);
  return found;
}

// The window's picture as 0xRRGGBB pixels, row by row.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;
  unsigned long at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool holds(unsigned long colour, int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1 && y < height; ++y)
      for (int x = x0; x < x1 && x < width; ++x)
        if (at(x, y) == colour) return true;
    return false;
  }
  bool operator==(const Picture&) const = default;
};

Picture grab(Display* d, Window w, int width, int height) {
  // Other windows (of tests running beside this one) may cover ours; without a window manager
  // nothing else raises it.
  XRaiseWindow(d, w);
  XSync(d, False);
  Picture pic;
  XImage* img = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!img) return pic;
  pic.width = width;
  pic.height = height;
  pic.pixels.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pic.pixels.push_back(XGetPixel(img, x, y) & 0xffffff);
  XDestroyImage(img);
  return pic;
}

void save_png(const Picture& pic, const std::filesystem::path& file) {
  std::vector<guchar> rgb;
  rgb.reserve(pic.pixels.size() * 3);
  for (unsigned long p : pic.pixels)
    for (int shift : {16, 8, 0}) rgb.push_back(static_cast<guchar>((p >> shift) & 0xff));
  std::filesystem::create_directories(file.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, pic.width, pic.height,
                                               pic.width * 3, nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

// The sizes of the images in the window's _NET_WM_ICON: width, height, then the pixels, in turn.
std::vector<std::pair<long, long>> icon_sizes(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<std::pair<long, long>> sizes;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, LONG_MAX, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success || !data)
    return sizes;
  const long* values = reinterpret_cast<const long*>(data);  // format 32 arrives as longs
  for (unsigned long i = 0; i + 2 <= count; i += 2 + values[i] * values[i + 1])
    sizes.emplace_back(values[i], values[i + 1]);
  XFree(data);
  return sizes;
}

// Closes the window as a window manager would; the program must end cleanly.
void close_window(Display* d, Window win, Child& child) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, win, False, NoEventMask, &ev);
  XFlush(d);
  auto status = child.wait_for(20s);
  ASSERT_TRUE(status) << "the program did not end after its window was closed";
  EXPECT_TRUE(status->success()) << status->describe();
}

// Windows come and go while the tests walk the tree (WebKit's helper windows, a closing program's),
// so a request can name one that is already gone. Xlib's own handler would end the test process
// there, leaving the program it started running with CTest's output pipe open; such a request
// simply finds nothing.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The display scripts/test gives the window tests, or null.
Display* open_display() {
  XSetErrorHandler(ignore_x_error);
  auto name = env_text("DISPLAY");
  return name && !name->empty() ? XOpenDisplay(name->c_str()) : nullptr;
}

// The program's window once it is shown.
std::optional<Window> wait_for_window(Display* d, const Child& program) {
  std::optional<Window> win;
  eventually([&] { return (win = find_window(d, DefaultRootWindow(d), "Quenlivar", program.pid())).has_value(); }, 30s);
  return win;
}

// The program started on `env`, once its window shows and its page's test hook answers.
struct Started {
  Child program;
  Window window;
  test::PageHook page;
};

std::expected<Started, std::string> start_shown(Display* d, const std::vector<std::string>& env,
                                                const std::filesystem::path& home) {
  auto program = test::start_program(env);
  if (!program) return std::unexpected(program.error());
  std::optional<Window> win = wait_for_window(d, *program);
  if (!win) return std::unexpected(std::string("no window titled Quenlivar"));
  auto page = test::PageHook::connect(test::hook_socket(home), 30s);
  if (!page) return std::unexpected(page.error());
  return Started{std::move(*program), *win, std::move(*page)};
}

// The tour's card and its counter ("1 / 5"), which names the step shown.
constexpr std::string_view kTourCard =
    R"(const card = q("[role=dialog]"); const step = card && card.querySelector("p").textContent;)";

constexpr unsigned long kBackground = 0x0b0e13, kPrimary = 0x4ade80, kForeground = 0xf4f6f8;

// The first-run tour's card in a 1120 x 800 window: 32rem wide, centred, 2rem above the bottom
// edge, with its buttons 1.5rem inside it: Skip on the left, the filled Next (Start on the last
// step) on the right, where the tour shows its primary colour.
struct Point {
  int x, y;
};
constexpr Point kTourNext{770, 728};

bool tour_shown(const Picture& pic) {
  return pic.width > 0 && pic.holds(kPrimary, kTourNext.x - 25, kTourNext.y - 10, kTourNext.x + 20, kTourNext.y + 10);
}

TEST(Window, ShowsThePageWithTheProgramsIconAndEndsWhenClosed) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr) << "the window tests need a display (scripts/test starts Xvfb)";

  // A normal start: no test hook.
  test::TempDir tmp;
  const auto env = test::program_env(tmp.path(), {}, false);
  const auto data = test::prepared_data_folder(tmp.path());
  auto child = test::start_program(env);
  ASSERT_TRUE(child) << child.error();

  std::optional<Window> win = wait_for_window(d, *child);
  ASSERT_TRUE(win) << "no window titled Quenlivar";

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(d, *win, &attrs));
  EXPECT_EQ(attrs.width, 1120);
  EXPECT_EQ(attrs.height, 800);
  // Not centred: the configuration leaves the place to the system (with no window manager, the
  // screen's corner).
  int x = 0, y = 0;
  Window child_win;
  XTranslateCoordinates(d, *win, DefaultRootWindow(d), 0, 0, &x, &y, &child_win);
  EXPECT_FALSE(x == (DisplayWidth(d, DefaultScreen(d)) - attrs.width) / 2 &&
               y == (DisplayHeight(d, DefaultScreen(d)) - attrs.height) / 2)
      << "the window was centred at " << x << "," << y;
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d, *win, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 390);
  EXPECT_EQ(hints.min_height, 640);

  // The window's icon: our six sizes.
  std::vector<std::pair<long, long>> sizes;
  EXPECT_TRUE(eventually([&] { return !(sizes = icon_sizes(d, *win)).empty(); }, 30s));
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::pair<long, long>>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {256, 256}}));

  // The page paints its background and the boot screen's logo, our green ring, in the middle. On
  // a computer that needs no download the preparation may be over before the first picture: the
  // main frame, with the wordmark in the header's left corner or the first-run tour over it, then
  // shows instead.
  const int w = attrs.width, h = attrs.height;
  Picture pic;
  EXPECT_TRUE(eventually([&] {
    pic = grab(d, *win, w, h);
    return pic.width > 0 && ((pic.at(20, h - 20) == kBackground && (pic.holds(kPrimary, w / 3, 0, 2 * w / 3, h / 2) ||
                                                                     pic.holds(kForeground, 0, 0, w / 3, 80))) ||
                             tour_shown(pic));
  }, 90s)) << "the page never showed (see build/screens/window-boot.png)";
  if (pic.width > 0) save_png(pic, test::build_dir() / "screens" / "window-boot.png");

  // The saved choice goes straight to the preparation, which ends in the main frame, at first start
  // under the tour. That picture does not move, so it is kept once it stops changing.
  const auto log = data / "logs" / "quenlivar.log";
  EXPECT_TRUE(eventually([&] { return test::read_file(log).find("Prepare requested: transcription only.") != std::string::npos; }, 30s));
  Picture last;
  EXPECT_TRUE(eventually([&] {
    pic = grab(d, *win, w, h);
    bool settled = (pic.holds(kForeground, 0, 0, w / 3, 80) || tour_shown(pic)) && pic == last;
    last = pic;
    return settled;
  }, 30s)) << "the main frame never settled";
  save_png(pic, test::build_dir() / "screens" / "window-main.png");

  EXPECT_NE(test::read_file(data / "logs" / "quenlivar.log").find("Quenlivar opened."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(test::hook_socket(tmp.path()))) << "a normal start opened the test hook";

  close_window(d, *win, *child);
  XCloseDisplay(d);
}

// The web view's local storage survives a restart: a tour skipped once stays skipped. Its last
// step frames the header's Library button and dims the rest of the page, so the page's bottom-left
// corner turns from the background colour to near black. The tour's buttons are pressed through
// the test hook, each step waiting for the card to move on.
TEST(Window, ASkippedTourStaysSkippedAfterARestart) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr) << "the window tests need a display (scripts/test starts Xvfb)";
  test::TempDir tmp;
  const auto env = test::program_env(tmp.path());
  const auto data = test::prepared_data_folder(tmp.path());
  const int w = 1120, h = 800;
  auto dimmed = [](unsigned long p) { return ((p >> 16) & 0xff) < 8 && ((p >> 8) & 0xff) < 8 && (p & 0xff) < 10; };

  auto first = test::start_program(env);
  ASSERT_TRUE(first) << first.error();
  std::optional<Window> win = wait_for_window(d, *first);
  ASSERT_TRUE(win) << "no window titled Quenlivar";
  auto page = test::PageHook::connect(test::hook_socket(tmp.path()), 30s);
  ASSERT_TRUE(page) << page.error();
  Picture pic;
  ASSERT_TRUE(eventually([&] { return tour_shown(grab(d, *win, w, h)); }, 90s)) << "the tour never showed";
  const std::string card(kTourCard);
  for (int step = 1; step < 5; ++step) {
    auto moved = page->until(card + "return step === \"" + std::to_string(step) + " / 5\" && press(\"Next\", card);", 30s);
    ASSERT_TRUE(moved) << "step " << step << ": " << moved.error();
  }
  auto last_step = page->until(card + R"(return step === "5 / 5" && !!q("[data-tour-frame]");)", 30s);
  EXPECT_TRUE(last_step) << last_step.error();
  EXPECT_TRUE(eventually([&] {
    pic = grab(d, *win, w, h);
    return dimmed(pic.at(20, h - 20)) && pic.holds(kPrimary, w / 2, 0, w, 80);
  }, 30s)) << "the last step did not frame the Library button (see build/screens/window-tour.png)";
  save_png(pic, test::build_dir() / "screens" / "window-tour.png");
  auto skipped = page->run(card + R"(return press("Skip", card);)");
  ASSERT_TRUE(skipped && *skipped == true) << (skipped ? skipped->dump() : skipped.error());
  auto gone = page->until(R"(return !q("[role=dialog]") && !q("[data-tour-frame]");)", 30s);
  EXPECT_TRUE(gone) << gone.error();
  EXPECT_TRUE(eventually([&] { return grab(d, *win, w, h).at(20, h - 20) == kBackground; }, 30s)) << "Skip did not close the tour";
  close_window(d, *win, *first);

  // Started again on the same data folder: the main frame, with its wordmark in the header's left
  // corner, nothing dimmed and no tour card.
  auto second = test::start_program(env);
  ASSERT_TRUE(second) << second.error();
  win = wait_for_window(d, *second);
  ASSERT_TRUE(win) << "no window titled Quenlivar";
  Picture last;
  EXPECT_TRUE(eventually([&] {
    pic = grab(d, *win, w, h);
    bool settled = pic.width > 0 && pic.holds(kForeground, 0, 0, w / 3, 80) && pic == last;
    last = pic;
    return settled;
  }, 90s)) << "the main frame never settled (see build/screens/window-restarted.png)";
  page = test::PageHook::connect(test::hook_socket(tmp.path()), 30s);
  ASSERT_TRUE(page) << page.error();
  auto frame = page->until(R"(return q("nav") ? !q("[role=dialog]") && !q("[data-tour-frame]") : null;)", 30s);
  EXPECT_TRUE(frame) << "the tour opened again: " << frame.error();
  save_png(pic, test::build_dir() / "screens" / "window-restarted.png");
  EXPECT_EQ(pic.at(20, h - 20), kBackground) << "the tour opened again";
  EXPECT_FALSE(tour_shown(pic)) << "the tour opened again";
  close_window(d, *win, *second);
  XCloseDisplay(d);
}

// A first run on a Spanish system: WebKit gives the page the system's language, in which the Boot
// screen asks for the choice. The tour's third step opens Settings, which makes the saved language
// the page's; the choice saved the one shown, so the page stays Spanish there, and after a restart.
TEST(Window, ASpanishFirstRunStaysSpanishThroughTheTourAndARestart) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr) << "the window tests need a display (scripts/test starts Xvfb)";
  test::TempDir tmp;
  auto env = test::program_env(tmp.path(), {{"LANG", "es_ES.UTF-8"}, {"LANGUAGE", "es_ES:es"}});
  // The test's own locale settings would outweigh LANG.
  std::erase_if(env, [](const std::string& e) { return e.rfind("LC_", 0) == 0; });
  const auto data = test::prepared_data_folder(tmp.path());
  std::filesystem::remove(data / "settings.json");  // no choice saved: the first run asks

  // Settings open and loaded: the header's labels and the language pressed.
  const std::string settings_shown = R"(
    const language = q("[data-tour=settings-language]");
    if (!language) return null;
    return {nav: [...q("nav").querySelectorAll("button")].map((b) => b.textContent),
            pressed: [...language.querySelectorAll("button[aria-pressed=true]")].map((b) => b.textContent)};)";
  auto expect_spanish = [](const Json& shown) {
    EXPECT_EQ(shown["nav"], Json({"Grabar", "Archivo", "Ajustes"})) << shown.dump();
    EXPECT_EQ(shown["pressed"], Json({"Español"})) << shown.dump();
  };

  auto first = start_shown(d, env, tmp.path());
  ASSERT_TRUE(first) << first.error();
  auto* page = &first->page;
  const std::string choice =
      R"(const only = [...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Solo transcripción"));)";
  auto asked = page->until(choice + "return only ? navigator.language : null;", 90s);
  ASSERT_TRUE(asked) << "the choice never showed in Spanish: " << asked.error();
  EXPECT_EQ(asked->get<std::string>().substr(0, 2), "es") << asked->dump();
  auto chose = page->run(choice + "only.click(); return true;");
  ASSERT_TRUE(chose) << chose.error();

  const std::string card(kTourCard);
  for (int step = 1; step < 5; ++step) {
    if (step == 3) {
      auto shown = page->until(card + "if (step !== \"3 / 5\") return null;" + settings_shown, 60s);
      ASSERT_TRUE(shown) << "the tour's Settings step: " << shown.error();
      expect_spanish(*shown);
    }
    auto moved = page->until(card + "return step === \"" + std::to_string(step) + " / 5\" && press(\"Siguiente\", card);", 60s);
    ASSERT_TRUE(moved) << "step " << step << ": " << moved.error();
  }
  auto started = page->until(card + R"(return step === "5 / 5" && press("Empezar", card);)", 30s);
  ASSERT_TRUE(started) << started.error();
  auto gone = page->until(R"(return !q("[role=dialog]");)", 30s);
  EXPECT_TRUE(gone) << gone.error();
  auto saved = parse_strict(test::read_file(data / "settings.json"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["locale"], "es");
  EXPECT_EQ((*saved)["summaries"], false);
  close_window(d, first->window, first->program);

  auto second = start_shown(d, env, tmp.path());
  ASSERT_TRUE(second) << second.error();
  page = &second->page;
  auto opened = page->until(R"(return !q("[role=dialog]") && press("Ajustes", q("nav"));)", 90s);
  ASSERT_TRUE(opened) << "no Ajustes button after the restart: " << opened.error();
  auto shown = page->until(settings_shown, 60s);
  ASSERT_TRUE(shown) << "Settings after the restart: " << shown.error();
  expect_spanish(*shown);
  // For a person to look at: the Settings view in Spanish, once its picture stops changing.
  Picture pic, last;
  EXPECT_TRUE(eventually([&] {
    pic = grab(d, second->window, 1120, 800);
    bool settled = pic.width > 0 && pic.holds(kPrimary, 0, 80, 1120, 800) && pic == last;
    last = pic;
    return settled;
  }, 30s)) << "the Settings view never settled";
  save_png(pic, test::build_dir() / "screens" / "window-spanish-settings.png");
  close_window(d, second->window, second->program);
  XCloseDisplay(d);
}

// ---- the page's process ends ----

// Ends the program's web process as the out-of-memory killer would, once there is one other than
// `before` (the one ended last, which may linger unreaped): its process id.
std::expected<pid_t, std::string> kill_web_process(pid_t program, std::optional<pid_t> before = std::nullopt) {
  std::optional<pid_t> web;
  if (!eventually([&] { return (web = test::web_process_of(program)) && web != before; }, 30s))
    return std::unexpected(std::string("no new web process below the program"));
  if (::kill(*web, SIGKILL) != 0) return std::unexpected("couldn't kill the web process " + std::to_string(*web));
  return *web;
}

// The Library, pressed until it shows: the ids of its entries, sorted, once there are `count`.
std::string listed(size_t count) {
  return R"(if (!q("main[data-view=library]")) return press("Library", q("nav")) && null;
    const ids = [...document.querySelectorAll("[data-meeting]")].map((e) => e.dataset.meeting).sort();
    return ids.length === )" + std::to_string(count) + R"( ? ids.join(" ") : null;)";
}

std::string joined(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : " ") + id;
  return text;
}

// The window gave the page up after it ended four times in a row: the test hook finds the window's
// own message instead of a page, and the log has a line for each end and one for the giving up.
void expect_given_up(test::PageHook& page, const std::filesystem::path& data) {
  constexpr std::string_view kInstead = "the window shows no page but its message: ";
  std::string last;
  eventually([&] {
    auto answer = page.run("return true;");
    last = answer ? "a page answered" : answer.error();
    return last.rfind(kInstead, 0) == 0;
  }, 30s);
  ASSERT_EQ(last.rfind(kInstead, 0), 0u) << "no message in the window: " << last;
  const auto log_file = data / "logs" / "quenlivar.log";
  EXPECT_EQ(last.substr(kInstead.size()),
            "Quenlivar can't show its page: the page's process ended 4 times in a row.\n"
            "Work already started goes on; a running recording is kept when you close the window.\n"
            "The log is " + log_file.string());
  const std::string log = test::read_file(log_file);
  for (int end = 1; end <= 3; ++end)
    EXPECT_NE(log.find(" The window's page ended: it crashed or was killed. Showing it again (" + std::to_string(end) +
                       " of 3 in a row).\n"),
              std::string::npos) << log;
  EXPECT_NE(log.find(" The window's page ended: it crashed or was killed.\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" The window's page ended 4 times in a row; the window shows a message instead of it.\n"),
            std::string::npos) << log;
}

TEST(Window, ShowsThePageAgainWhenItsProcessEnds) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr) << "the window tests need a display (scripts/test starts Xvfb)";
  test::TempDir tmp;
  const auto data = test::prepared_data_folder(tmp.path());
  const auto ids = test::seed_meetings(data, R"([{"status": "transcribed", "transcript": "One."},
    {"status": "transcribed", "transcript": "Two."}, {"status": "ready", "transcript": "Three.", "summaryMd": "- 3"}])");
  ASSERT_TRUE(ids && ids->size() == 3) << (ids ? "not three meetings" : ids.error());
  auto started = start_shown(d, test::program_env(tmp.path()), tmp.path());
  ASSERT_TRUE(started) << started.error();
  auto& page = started->page;
  auto shown = page.until(listed(3), 150s);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, joined(*ids));
  ASSERT_TRUE(page.run("window.shownBefore = true; return true;"));

  auto killed = kill_web_process(started->program.pid());
  ASSERT_TRUE(killed) << killed.error();
  // A new page, without the old one's mark, that answers and lists the meetings again.
  auto again = page.until("if (window.shownBefore) return null;" + listed(3), 60s);
  ASSERT_TRUE(again) << "the page never came back: " << again.error();
  EXPECT_EQ(*again, joined(*ids));
  auto now = test::web_process_of(started->program.pid());
  EXPECT_TRUE(now && *now != *killed) << "no new web process";
  EXPECT_NE(test::read_file(data / "logs" / "quenlivar.log")
                .find(" The window's page ended: it crashed or was killed. Showing it again (1 of 3 in a row).\n"),
            std::string::npos);
  close_window(d, started->window, started->program);
  XCloseDisplay(d);
}

// "mm:ss" (or "h:mm:ss") as the Record view's clock shows it, in whole seconds; -1 for any other text.
long clock_seconds(const std::string& text) {
  long total = 0;
  size_t parts = 0;
  for (size_t at = 0; at <= text.size(); ++at) {
    size_t end = text.find(':', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return -1;
    total = total * 60 + std::stol(part);
    ++parts;
    at = end;
  }
  return parts >= 2 ? total : -1;
}

// The sizes of the files in `folder`, by name.
std::map<std::string, uintmax_t> file_sizes(const std::filesystem::path& folder) {
  std::map<std::string, uintmax_t> sizes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    sizes[entry.path().filename().string()] = entry.file_size(ec);
  return sizes;
}

// A recording outlives its page: the page's process ends a few seconds into it, as the out-of-memory
// killer or a crash of the web engine ends it, and the page shown again opens on the recording, its
// clock past the seconds already recorded, with a Stop that keeps all of it as one meeting. Nothing
// records afterwards.
TEST(Window, APageShownAgainOpensOnTheRunningRecordingAndItsStopKeepsItAll) {
  using Steady = std::chrono::steady_clock;
  Display* d = open_display();
  ASSERT_NE(d, nullptr) << "the window tests need a display (scripts/test starts Xvfb)";
  test::TempDir tmp;
  const auto data = test::prepared_data_folder(tmp.path());
  auto started = start_shown(d, test::program_env(tmp.path(), {{"QUENLIVAR_TEST_TONE", "1"}}), tmp.path());
  ASSERT_TRUE(started) << started.error();
  auto& page = started->page;
  const std::string button = R"(const rec = q("[data-tour=record-button]");)";
  auto at_rest = page.until(std::string(kTourCard) + "if (card) return press(\"Skip\", card) && null;" + button +
                                R"(return !!rec && rec.textContent === "Record" && !rec.disabled;)",
                            150s);
  ASSERT_TRUE(at_rest) << "the Record view never showed: " << at_rest.error();

  const auto record_pressed = Steady::now();
  ASSERT_TRUE(page.run(button + "rec.click(); return true;"));
  auto recording = page.until(button + R"(return rec.textContent === "Stop";)", 30s);
  ASSERT_TRUE(recording) << "the recording never started: " << recording.error();
  const auto stop_shown = Steady::now();
  // The test tone comes at its own pace, a little behind the clock, and far behind it on a loaded
  // machine (a page starting anew loads it most): how many bytes of audio a millisecond brings is
  // read from the file as it grows, before the page ends, while there is none, and once the new
  // page shows.
  const auto recordings = data / "recordings";
  auto recorded_bytes = [&] {
    const auto sizes = file_sizes(recordings);
    return sizes.size() == 1 ? static_cast<double>(sizes.begin()->second) : 0.0;
  };
  auto growth_over = [&](std::chrono::milliseconds span) {
    const auto from = Steady::now();
    const double before = recorded_bytes();
    std::this_thread::sleep_for(span);
    return (recorded_bytes() - before) / std::chrono::duration<double, std::milli>(Steady::now() - from).count();
  };
  std::this_thread::sleep_for(1s);
  const double growth_before = growth_over(4s);
  ASSERT_TRUE(page.run("window.shownBefore = true; return true;"));
  const auto ended_at = Steady::now();
  const double bytes_at_end = recorded_bytes();
  auto killed = kill_web_process(started->program.pid());
  ASSERT_TRUE(killed) << killed.error();

  auto again = page.until("if (window.shownBefore) return null;" + button +
                              R"(const clock = q("[data-record=clock]");
    return rec && clock && rec.textContent === "Stop" && !rec.disabled ? clock.textContent : null;)",
                          60s);
  ASSERT_TRUE(again) << "the new page never showed the recording and its Stop: " << again.error();
  const double bytes_shown_again = recorded_bytes();
  const double growth_without_page =
      (bytes_shown_again - bytes_at_end) / std::chrono::duration<double, std::milli>(Steady::now() - ended_at).count();
  const long recorded = std::chrono::duration_cast<std::chrono::seconds>(ended_at - stop_shown).count();
  EXPECT_GE(clock_seconds(again->get<std::string>()), recorded) << again->dump();
  EXPECT_NE(test::read_file(data / "logs" / "quenlivar.log")
                .find(" The window's page ended: it crashed or was killed. Showing it again (1 of 3 in a row).\n"),
            std::string::npos);
  // For a person to look at: the new page on the recording, once its picture has the header and
  // holds still between two looks (the clock moves once a second).
  Picture pic, last;
  EXPECT_TRUE(eventually([&] {
    pic = grab(d, started->window, 1120, 800);
    bool settled = pic.width > 0 && pic.holds(kForeground, 0, 0, 1120 / 3, 80) && pic == last;
    last = pic;
    return settled;
  }, 30s)) << "the new page never settled";
  save_png(pic, test::build_dir() / "screens" / "window-recording-shown-again.png");

  const double growth_after = growth_over(4s);
  const auto stop_pressed = Steady::now();
  ASSERT_TRUE(page.run(button + "rec.click(); return true;"));
  auto kept = page.until(listed(1), 60s);
  ASSERT_TRUE(kept) << "the meeting was never listed: " << kept.error();

  // One recording that went on before, while there was no page and after, at the tone's pace (one
  // cut with the page grows not at all while there is none, and one begun anew shrinks), and never
  // longer than the time from Record to Stop.
  const auto sizes = file_sizes(recordings);
  ASSERT_EQ(sizes.size(), 1u);
  auto header = read_wav_header(recordings / sizes.begin()->first);
  ASSERT_TRUE(header) << header.error();
  const double bytes_per_ms = header->channels * 2 * 16.0;  // 16-bit samples at 16 kHz
  for (auto [when, growth] : {std::pair{"before the page ended", growth_before},
                              std::pair{"while there was no page", growth_without_page},
                              std::pair{"once the new page showed", growth_after}})
    EXPECT_GT(growth / bytes_per_ms, 0.25) << "the recording did not go on " << when;
  const double between = std::chrono::duration<double, std::milli>(stop_pressed - record_pressed).count();
  const auto length = static_cast<double>(header->duration_ms());
  EXPECT_GT(static_cast<double>(sizes.begin()->second), bytes_shown_again) << "the file was begun anew";
  EXPECT_LE(length, between + 500) << between << " ms from Record to Stop";

  // Nothing is captured any more: no file grows and none appears.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(file_sizes(recordings), sizes);
  close_window(d, started->window, started->program);
  XCloseDisplay(d);
}

// The page's process ends again as soon as it is shown: past three times in a row the window shows
// its own message, and a transcription that ran all along still ends and is kept.
TEST(Window, ShowsItsOwnMessageWhenThePageKeepsEndingAndTheWorkGoesOn) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr) << "the window tests need a display (scripts/test starts Xvfb)";
  test::TempDir tmp;
  const auto data = test::prepared_data_folder(tmp.path());
  test::PreparedTools tools(data, tmp.path());
  test::write_file(data / "models" / "ggml-small.bin", std::string(1'000'001, '\0'));  // nothing to download
  test::Gate gate(tmp / "gate");
  tools.whisper(Json::array({Json{{"stderr_lines", Json::array({"whisper_print_progress_callback: progress =  50%",
                                                                 Json{{"wait_for", gate.path.string()}}})},
                                  {"json", Json::parse(R"({"language": "en", "segments": [[0, 400, "Hello there."]]})")}}}));
  tools.diarize(Json::parse(R"([{"turns": [[0.0, 0.4, 0]]}])"));
  const auto ids = test::seed_meetings(data, R"([{"status": "recorded", "wav": {"ms": 1000}}])");
  ASSERT_TRUE(ids && ids->size() == 1) << (ids ? "not one meeting" : ids.error());
  auto started = start_shown(d, test::program_env(tmp.path()), tmp.path());
  ASSERT_TRUE(started) << started.error();
  test::OpenAtEnd release{gate};
  auto& page = started->page;
  // The Library's keeper starts the transcription, which shows its half way and holds there.
  auto running = page.until(R"(if (!q("main[data-view=library]")) return press("Library", q("nav")) && null;
    const detail = q("[data-entry=detail]");
    return detail && detail.textContent.includes("50%");)", 150s);
  ASSERT_TRUE(running) << "the transcription never showed its progress: " << running.error();

  // Each page is ended once it runs: a web process killed before it told WebKit its process id
  // takes the whole program with it, which no page restart can help.
  std::optional<pid_t> killed;
  for (int end = 1; end <= 4; ++end) {
    auto runs = page.until("if (window.ending) return null; window.ending = true; return true;", 60s);
    ASSERT_TRUE(runs) << "page " << end << " never ran: " << runs.error();
    auto next = kill_web_process(started->program.pid(), killed);
    ASSERT_TRUE(next) << "end " << end << ": " << next.error();
    killed = *next;
  }
  ASSERT_NO_FATAL_FAILURE(expect_given_up(page, data));
  auto web = test::web_process_of(started->program.pid());
  EXPECT_TRUE(!web || web == killed) << "a page was shown again after the window gave up";

  // The transcription goes on without a page: let go, it is stored with its copy.
  gate.open();
  const auto copy = data / "transcripts" / ((*ids)[0] + ".md");
  EXPECT_TRUE(eventually([&] { return test::read_file(copy).find("Hello there.") != std::string::npos; }, 30s))
      << "the transcription did not end while the window showed its message";
  Picture pic;
  EXPECT_TRUE(eventually([&] { return (pic = grab(d, started->window, 1120, 800)).width > 0; }, 10s));
  if (pic.width > 0) save_png(pic, test::build_dir() / "screens" / "window-page-ended.png");
  close_window(d, started->window, started->program);
  XCloseDisplay(d);
}

// With EGL's vendor list pointing at nothing, WebKit's web process aborts as it starts ("Could not
// create default EGL display"), every time: the window ends in its message, not blank for good.
TEST(Window, ShowsItsOwnMessageWhenThePageCannotStartAtAll) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr) << "the window tests need a display (scripts/test starts Xvfb)";
  test::TempDir tmp;
  const auto data = test::prepared_data_folder(tmp.path());
  auto started = start_shown(d, test::program_env(tmp.path(), {{"__EGL_VENDOR_LIBRARY_FILENAMES", (tmp / "none.json").string()}}),
                             tmp.path());
  ASSERT_TRUE(started) << started.error();
  ASSERT_NO_FATAL_FAILURE(expect_given_up(started->page, data));
  close_window(d, started->window, started->program);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qv
