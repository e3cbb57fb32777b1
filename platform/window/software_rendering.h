#pragma once
// Whether the window's display renders in software, and the web view's setting that follows.
// Where no GPU renders (a virtual machine, a remote desktop, a driver that falls back to Mesa's
// llvmpipe), the web view's compositing mode draws every frame of an animation on the CPU and
// hands it whole to the display server: a pulsing bar kept three of eight cores busy. Without
// compositing, only what changed is painted and sent. Where a GPU renders, the web view keeps its
// own choice.
#include <optional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;
typedef struct _WebKitSettings WebKitSettings;

namespace qv::window {

// What EGL says of a display.
struct DisplayDevice {
  bool egl = false;                              // EGL could open and initialize the display
  std::optional<std::string> device_extensions;  // of the display's device; none when EGL cannot name it
};

// Software when EGL cannot serve the display at all, or when the display's device is Mesa's
// software rasterizer (it names EGL_MESA_device_software). A device EGL cannot name counts as a
// GPU: without knowing, the web view's default stays.
bool renders_in_software(const DisplayDevice& device);

// Asks EGL about the X display or Wayland compositor that `display` shows on, over a connection of
// its own, so the web view's own EGL display is never touched. None for a display of another kind,
// or one that cannot be reached again.
std::optional<DisplayDevice> probe_display(GdkDisplay* display);

// Turns the web view's compositing off in `settings` when `display` renders in software.
void fit_rendering_to_display(WebKitSettings* settings, GdkDisplay* display);

}  // namespace qv::window
