// The real program under X (Xvfb in CI): its window, its page, one command round trip, and a
// clean end when the window is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace qv {
namespace {

using namespace std::chrono_literals;

std::optional<Window> find_window(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

unsigned long pixel_at(Display* d, Window w, int x, int y) {
  // Other windows (of tests running beside this one) may cover ours; without a window manager
  // nothing else raises it.
  XRaiseWindow(d, w);
  XSync(d, False);
  XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return ~0ul;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(Window, OpensThePageServesACommandAndEndsWhenClosed) {
  auto display_name = env_text("DISPLAY");
  ASSERT_TRUE(display_name && !display_name->empty()) << "the window tests need a display (scripts/test starts Xvfb)";
  Display* d = XOpenDisplay(display_name->c_str());
  ASSERT_NE(d, nullptr);

  test::TempDir tmp;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME="})
      if (entry.rfind(drop, 0) == 0) entry.clear();
    if (!entry.empty()) env.push_back(entry);
  }
  env.push_back("HOME=" + tmp.path().string());
  env.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (tmp / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (tmp / "config").string());

  SpawnOptions options;
  options.program = test::bin_dir() / "quenlivar";
  options.env = env;
  options.err = Stdio::Inherit;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child) << child.error();

  std::optional<Window> win;
  ASSERT_TRUE(eventually([&] { return (win = find_window(d, DefaultRootWindow(d), "Quenlivar")).has_value(); }))
      << "no window titled Quenlivar";

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(d, *win, &attrs));
  EXPECT_EQ(attrs.width, 1120);
  EXPECT_EQ(attrs.height, 800);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d, *win, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 390);
  EXPECT_EQ(hints.min_height, 640);

  // The page paints its background, and a green band once list_meetings has answered.
  constexpr unsigned long kBackground = 0x0b0e13, kPrimary = 0x4ade80;
  EXPECT_TRUE(eventually([&] { return pixel_at(d, *win, 40, attrs.height - 40) == kBackground; }))
      << std::hex << pixel_at(d, *win, 40, attrs.height - 40);
  EXPECT_TRUE(eventually([&] {
    for (int y = 0; y < 300; y += 2)
      if (pixel_at(d, *win, 40, y) == kPrimary) return true;
    return false;
  })) << "the page never showed the answer of list_meetings";

  EXPECT_NE(test::read_file(tmp / "data" / "com.quenlivar.app" / "logs" / "quenlivar.log").find("Quenlivar opened."),
            std::string::npos);

  // Close it as a window manager would.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *win;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, *win, False, NoEventMask, &ev);
  XFlush(d);
  auto status = child->wait_for(20s);
  ASSERT_TRUE(status) << "the program did not end after its window was closed";
  EXPECT_TRUE(status->success()) << status->describe();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qv
