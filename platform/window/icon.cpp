#include "platform/window/icon.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace qv::window {

namespace {
GdkPixbuf* draw_mark(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size, r = s * 0.22;
  // Rounded square in the page's background colour.
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x0b / 255.0, 0x0e / 255.0, 0x13 / 255.0);
  cairo_fill(cr);
  // A ring with a short tail, in the primary green.
  cairo_set_source_rgb(cr, 0x4a / 255.0, 0xde / 255.0, 0x80 / 255.0);
  cairo_set_line_width(cr, std::max(1.5, s * 0.11));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_arc(cr, s * 0.48, s * 0.48, s * 0.24, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.62, s * 0.62);
  cairo_line_to(cr, s * 0.76, s * 0.76);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}
}  // namespace

void set_window_icon(GtkWindow* window) {
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 256})
    if (GdkPixbuf* p = draw_mark(size)) icons = g_list_append(icons, p);
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace qv::window
