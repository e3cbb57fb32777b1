# The window test talks to the X server directly (find the window, read pixels, close it).
if(TARGET quenlivar_window_test)
  target_link_libraries(quenlivar_window_test PRIVATE X11)
endif()
