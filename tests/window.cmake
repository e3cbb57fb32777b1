# The window test talks to the X server directly (find the window, read its pixels and icon, close
# it) and keeps a screenshot as PNG (gdk-pixbuf).
if(TARGET quenlivar_window_test)
  target_link_libraries(quenlivar_window_test PRIVATE X11 PkgConfig::WEBKIT)
  # Until the program can prepare its tools (prepare_local_runtime), its boot screen stops at a
  # failure; once it can, set this ON: a second test then follows the boot into the main frame,
  # where the first-run tour frames the Record view's record button, skips the tour with the
  # pointer and starts the program again to find it gone.
  set(QV_WINDOW_TEST_FOLLOWS_PREPARATION OFF)
  if(QV_WINDOW_TEST_FOLLOWS_PREPARATION)
    target_compile_definitions(quenlivar_window_test PRIVATE QV_PREPARATION_WORKS)
  endif()
endif()
