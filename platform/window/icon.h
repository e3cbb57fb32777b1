#pragma once
#include <gtk/gtk.h>

namespace qv::window {

// The program's mark at 16, 24, 32, 48, 64 and 256 pixels: a green ring on the page's dark
// background. A failure leaves the window without an icon of its own.
void set_window_icon(GtkWindow* window);

}  // namespace qv::window
