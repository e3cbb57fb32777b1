// Which displays the web view draws without compositing: those where no GPU renders.
#include "platform/window/software_rendering.h"

#include <gtest/gtest.h>

namespace qv::window {
namespace {

TEST(SoftwareRendering, OnlyADisplayWithoutAGpuIsDrawnInSoftware) {
  struct Case {
    const char* what;
    DisplayDevice device;
    bool software;
  };
  // The last case checks whole-word matching: a name that only begins with the software extension
  // does not count. An empty list and an unnamed device both keep the GPU default.
  const Case cases[] = {
      {"no EGL for the display", {false, std::nullopt}, true},
      {"Mesa's software device (llvmpipe)", {true, "EGL_MESA_device_software EGL_EXT_device_drm_render_node"}, true},
      {"a GPU's device", {true, "EGL_EXT_device_drm EGL_EXT_device_drm_render_node"}, false},
      {"a device that names no extension", {true, ""}, false},
      {"a device EGL cannot name", {true, std::nullopt}, false},
      {"a longer name is another extension", {true, "EGL_MESA_device_software_x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(renders_in_software(c.device), c.software) << c.what;
}

}  // namespace
}  // namespace qv::window
