#pragma once
#include <gtk/gtk.h>

namespace qv::window {

// Sets the program's icon, the compiled-in PNGs at 16, 24, 32, 48, 64 and 256 pixels, as the
// window's icon list. An image that does not load is left out; with none the window keeps no icon
// of its own, and start-up goes on either way.
void set_window_icon(GtkWindow* window);

}  // namespace qv::window
