/*
 * Chooses the web view's hardware acceleration policy from what EGL reports about the display the
 * window is on. probe_display opens a second X or Wayland connection by GDK's display name.
 * ask_egl opens an EGL display on that connection and asks for its device's extension list.
 * renders_in_software turns the answer into a yes or no. fit_rendering_to_display applies NEVER
 * only on a yes.
 */
#include "platform/window/software_rendering.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <wayland-client.h>
#include <webkit2/webkit2.h>

#include <sstream>
#include <string_view>

namespace qv::window {

namespace {

// Compares whole space-separated words, so a longer extension name that begins with `word` does
// not match it.
bool has_word(const std::string& words, std::string_view word) {
  std::istringstream in(words);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// Each connection struct closes its handle when it leaves scope, so every early return releases
// what was opened.
struct XConnection {
  Display* display;
  ~XConnection() {
    if (display) XCloseDisplay(display);
  }
};

struct WaylandConnection {
  wl_display* display;
  ~WaylandConnection() {
    if (display) wl_display_disconnect(display);
  }
};

struct EglConnection {
  EGLDisplay display;
  ~EglConnection() {
    if (display != EGL_NO_DISPLAY) eglTerminate(display);
  }
};

// The device functions are extensions that eglGetProcAddress must look up. Any missing step (the
// client extension, either function, the device attribute or its string) gives nullopt, which
// renders_in_software treats as a GPU.
std::optional<std::string> device_extensions(EGLDisplay display) {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!client || !has_word(client, "EGL_EXT_device_query")) return std::nullopt;
  auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLAttrib device = 0;
  // A zero attribute means EGL named no device, even though the query succeeded.
  if (!query_display || !query_device || !query_display(display, EGL_DEVICE_EXT, &device) || !device)
    return std::nullopt;
  const char* extensions = query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
  if (!extensions) return std::nullopt;
  return std::string(extensions);
}

// What EGL says of the display behind `native`, a connection of our own on `platform`. The EGL
// display is ended before the caller closes that connection.
DisplayDevice ask_egl(EGLenum platform, void* native) {
  EglConnection egl{eglGetPlatformDisplay(platform, native, nullptr)};
  // A display EGL cannot get or initialize gives egl false, which counts as software.
  if (egl.display == EGL_NO_DISPLAY || !eglInitialize(egl.display, nullptr, nullptr)) return DisplayDevice{};
  return DisplayDevice{true, device_extensions(egl.display)};
}

}  // namespace

bool renders_in_software(const DisplayDevice& device) {
  if (!device.egl) return true;
  return device.device_extensions && has_word(*device.device_extensions, "EGL_MESA_device_software");
}

std::optional<DisplayDevice> probe_display(GdkDisplay* display) {
  // Both branches reach the same server by its GDK name but on their own connection, so the web
  // view's display is left alone.
  if (GDK_IS_X11_DISPLAY(display)) {
    XConnection x{XOpenDisplay(gdk_display_get_name(display))};
    if (!x.display) return std::nullopt;
    return ask_egl(EGL_PLATFORM_X11_KHR, x.display);
  }
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // GDK names the compositor's socket as WAYLAND_DISPLAY does (a name in XDG_RUNTIME_DIR or a path).
    WaylandConnection wl{wl_display_connect(gdk_display_get_name(display))};
    if (!wl.display) return std::nullopt;
    return ask_egl(EGL_PLATFORM_WAYLAND_KHR, wl.display);
  }
  // On other GDK backends nullopt leaves the web view's policy unchanged.
  return std::nullopt;
}

void fit_rendering_to_display(WebKitSettings* settings, GdkDisplay* display) {
  auto device = probe_display(display);
  // Nothing is set on a GPU or when probing fails, so the web view's default stays.
  if (device && renders_in_software(*device))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace qv::window
