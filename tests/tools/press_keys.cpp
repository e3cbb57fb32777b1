// Real key presses for the window benchmark: keys go to the X server through its XTEST extension,
// exactly as a keyboard's do, and the time each press reached the server is printed, so the
// benchmark measures from the press a user makes, not from an event a script makes up in the page.
//
//   press_keys            (DISPLAY names the server) reads one command a line on standard input:
//   focus <title>         gives the keyboard focus to the top-level window of that title
//                         (no window manager runs under Xvfb); answers "ok" or "none"
//   now                   answers the clock
//   type <ms> <text>      presses and lets go of each character of the rest of the line, one every
//                         <ms> milliseconds from the first; answers the time of each press
// Times are milliseconds of the system's real-time clock (the clock of Date.now() and of
// performance.timeOrigin), with three decimals, separated by blanks. Ends at end of input.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Windows come and go while we walk the tree (WebKit's helper windows): such a request finds nothing.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<Window> find_window(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    XWindowAttributes a{};
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

bool focus(Display* d, const std::string& title) {
  auto w = find_window(d, DefaultRootWindow(d), title);
  if (!w) return false;
  XRaiseWindow(d, *w);
  XSetInputFocus(d, *w, RevertToParent, CurrentTime);
  // The pointer over the window as well, so nothing else under it takes the keys.
  XWindowAttributes a{};
  Window child;
  int x = 0, y = 0;
  if (XGetWindowAttributes(d, *w, &a) &&
      XTranslateCoordinates(d, *w, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child))
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  return true;
}

// One character pressed and let go; the time the press reached the server.
double press(Display* d, char c) {
  std::string name = c == ' ' ? "space" : std::string(1, c);
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XSync(d, False);
  double at = now_ms();
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  return at;
}

void type(Display* d, long every_ms, const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  std::string times;
  for (size_t i = 0; i < text.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(every_ms * static_cast<long>(i)));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.3f", i ? " " : "", press(d, text[i]));
    times += buf;
  }
  std::cout << times << std::endl;
}

}  // namespace

int main() {
  XSetErrorHandler(ignore_x_error);
  Display* d = XOpenDisplay(nullptr);
  int event, error, major, minor;
  if (!d || !XTestQueryExtension(d, &event, &error, &major, &minor)) {
    std::cerr << "press_keys: no X server with XTEST on DISPLAY\n";
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("focus ", 0) == 0) {
      std::cout << (focus(d, line.substr(6)) ? "ok" : "none") << std::endl;
    } else if (line == "now") {
      std::printf("%.3f\n", now_ms());
      std::fflush(stdout);
    } else if (line.rfind("type ", 0) == 0) {
      size_t gap = line.find(' ', 5);
      if (gap == std::string::npos) return 2;
      type(d, std::stol(line.substr(5, gap - 5)), line.substr(gap + 1));
    } else {
      std::cerr << "press_keys: unknown command: " << line << "\n";
      return 2;
    }
  }
  XCloseDisplay(d);
  return 0;
}
