/*
 * Each compiled-in PNG is decoded through a pixbuf loader, and the ones that decode make up the
 * window's icon list.
 */
#include "platform/window/icon.h"

#include "config/window_icons.h"

namespace qv::window {

namespace {
GdkPixbuf* load_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // always closed, also after a failed write
  // The pixbuf belongs to the loader, so it gets its own reference before the loader is released.
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}
}  // namespace

void set_window_icon(GtkWindow* window) {
  GList* icons = nullptr;
  for (auto png : config::window_icon_pngs())
    if (GdkPixbuf* p = load_png(png)) icons = g_list_append(icons, p);
  if (icons) gtk_window_set_icon_list(window, icons);
  // The window keeps its own references, so the list and ours are released here. With no icons
  // there is nothing to free.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace qv::window
