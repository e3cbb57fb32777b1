# The loopback test front: the same application library behind a loopback HTTP server, for the
# page tests (tests/page.cmake). Never installed, never part of the program.
if(NOT QV_BUILD_TESTS)
  return()
endif()
add_executable(quenlivar_loopback_front ${CMAKE_CURRENT_SOURCE_DIR}/loopback_front/loopback_front.cpp)
target_link_libraries(quenlivar_loopback_front PRIVATE qv_app)
set_target_properties(quenlivar_loopback_front PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(qv_test_programs quenlivar_loopback_front)
