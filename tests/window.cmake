# The window test talks to the X server directly (find the window, read its pixels and icon, close
# it) and keeps a screenshot as PNG (gdk-pixbuf).
if(TARGET quenlivar_window_test)
  target_link_libraries(quenlivar_window_test PRIVATE X11 PkgConfig::WEBKIT)
endif()
