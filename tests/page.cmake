# The page tests: the embedded page in headless Chromium (Debian's) through the loopback front,
# driven by vitest with playwright-core. Label "page". The page's own module tests run too (unit).
find_program(QV_NPX npx)
if(NOT QV_BUILD_TESTS)
  # nothing: the program alone is being built
elseif(QV_NPX)
  add_test(NAME page.bridge
    COMMAND ${QV_NPX} --no-install vitest run --config vitest.page.config.js
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(page.bridge PROPERTIES
    LABELS page
    TIMEOUT 180
    ENVIRONMENT "QV_LOOPBACK_FRONT=$<TARGET_FILE:quenlivar_loopback_front>;QV_CHROMIUM=/usr/bin/chromium;QV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
  add_test(NAME page.modules
    COMMAND ${QV_NPX} --no-install vitest run
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(page.modules PROPERTIES LABELS unit TIMEOUT 120)
else()
  message(WARNING "npx not found: run scripts/setup; the page tests are missing")
endif()
