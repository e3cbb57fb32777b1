# The page's tests, run with vitest from web/:
#   page.modules      the page's own rules (web/src/*.test.js)                       label unit
#   page.build_check  what the program embeds (web/tests/build)                     label unit
#   page.<file>       one per web/tests/page/<file>.test.js: the page in Debian's headless
#                     Chromium against the real back end behind the loopback front   label page
find_program(QV_NPX npx)
if(NOT QV_BUILD_TESTS)
  return()
endif()
if(NOT QV_NPX)
  message(WARNING "npx not found: run scripts/setup; the page tests are missing")
  return()
endif()

# Holds a loopback port for a page test's fake engine (see tests/tools/hold_port.cpp).
add_executable(hold_port ${CMAKE_SOURCE_DIR}/tests/tools/hold_port.cpp)
set_target_properties(hold_port PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
target_include_directories(hold_port PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(hold_port PRIVATE qv_common)

set(QV_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(_vitest ${QV_NPX} --no-install vitest run)

add_test(NAME page.modules COMMAND ${_vitest} WORKING_DIRECTORY ${QV_WEB_DIR})
set_tests_properties(page.modules PROPERTIES LABELS unit TIMEOUT 120)

add_test(NAME page.build_check COMMAND ${_vitest} --config vitest.build.config.js WORKING_DIRECTORY ${QV_WEB_DIR})
set_tests_properties(page.build_check PROPERTIES LABELS unit TIMEOUT 120 ENVIRONMENT
  "QV_PAGE_DIST=${QV_PAGE_DIST_DIR};QV_PAGE_TABLE=${QV_PAGE_TABLE};QV_ICON_DIR=${QV_ICON_DIR};QV_NOTICES=${QV_BIN_DIR}/THIRD-PARTY-NOTICES.txt")

set(QV_PAGE_TEST_ENV
  "QV_LOOPBACK_FRONT=$<TARGET_FILE:quenlivar_loopback_front>"
  "QV_BIN_DIR=${QV_BIN_DIR}"
  "QV_FAKES_DIR=${CMAKE_BINARY_DIR}/tests/fakes"
  "QV_TOOLS_DIR=${CMAKE_BINARY_DIR}/tests/tools"
  "QV_PAGE_DIST=${QV_PAGE_DIST_DIR}"
  "QV_CHROMIUM=/usr/bin/chromium"
  "QV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
file(GLOB _page_tests CONFIGURE_DEPENDS ${QV_WEB_DIR}/tests/page/*.test.js)
foreach(_file IN LISTS _page_tests)
  get_filename_component(_name ${_file} NAME)
  string(REGEX REPLACE "\\.test\\.js$" "" _name ${_name})
  add_test(NAME page.${_name}
    COMMAND ${_vitest} --config vitest.page.config.js tests/page/${_name}.test.js
    WORKING_DIRECTORY ${QV_WEB_DIR})
  set_tests_properties(page.${_name} PROPERTIES LABELS page TIMEOUT 240 ENVIRONMENT "${QV_PAGE_TEST_ENV}")
endforeach()

# Screenshots of named page states for a person to look at (not a test):
#   cmake --build build --target gallery   ->   build/screens/*.png
add_custom_target(gallery
  COMMAND ${CMAKE_COMMAND} -E env ${QV_PAGE_TEST_ENV} "QV_SCREENS=${CMAKE_BINARY_DIR}/screens"
          node tests/gallery.js
  WORKING_DIRECTORY ${QV_WEB_DIR}
  DEPENDS quenlivar_loopback_front quenlivar-recorder seed_library hold_port
  USES_TERMINAL
  VERBATIM)

# The page's benchmark, run by hand (not a test): keystroke to painted list in the Library over
# 300 one-hour meetings, in Debian's headless Chromium behind the loopback front and, side by side,
# in the real window under a private Xvfb with real key presses (web/tests/bench/library_search.js).
#   cmake --build build --target page_bench
find_library(QV_XTST_LIBRARY Xtst)
set(_bench_programs quenlivar_loopback_front quenlivar-recorder seed_library)
if(QV_XTST_LIBRARY AND TARGET quenlivar)
  # Presses keys through the X server as a keyboard does, and says when (tests/tools/press_keys.cpp).
  add_executable(press_keys ${CMAKE_SOURCE_DIR}/tests/tools/press_keys.cpp)
  set_target_properties(press_keys PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
  target_link_libraries(press_keys PRIVATE X11 ${QV_XTST_LIBRARY})
  list(APPEND _bench_programs press_keys quenlivar)
else()
  message(WARNING "libXtst not found: run scripts/setup; page_bench measures Chromium only")
endif()
add_custom_target(page_bench
  COMMAND ${CMAKE_COMMAND} -E env ${QV_PAGE_TEST_ENV} node tests/bench/library_search.js
  WORKING_DIRECTORY ${QV_WEB_DIR}
  DEPENDS ${_bench_programs}
  USES_TERMINAL
  VERBATIM)

# What showing busy meetings costs the computer, run by hand (not a test): CPU-seconds per 20 s of
# the web process, the display server and the program while the real window under a private Xvfb
# (or, with QV_BUSY_DISPLAY=wayland, a private headless weston) shows the Record view, the Library
# with busy meetings and a busy meeting (web/tests/bench/busy_cost.js).
#   cmake --build build --target busy_bench
if(TARGET quenlivar)
  add_custom_target(busy_bench
    COMMAND ${CMAKE_COMMAND} -E env ${QV_PAGE_TEST_ENV} node tests/bench/busy_cost.js
    WORKING_DIRECTORY ${QV_WEB_DIR}
    DEPENDS quenlivar quenlivar-recorder seed_library fake_whisper_cli
    USES_TERMINAL
    VERBATIM)
endif()
