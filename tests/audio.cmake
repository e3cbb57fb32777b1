# The private PulseAudio daemon of the audio tests, as the CTest fixture `pulse_daemon`.
# Every *_audio_test.cpp requires it (see cmake/QvTests.cmake) and finds its socket at
# ${CMAKE_BINARY_DIR}/pulse/native (PULSE_SERVER=unix:<that path>).
if(NOT QV_BUILD_TESTS)
  return()
endif()

set(QV_PULSE_DIR ${CMAKE_BINARY_DIR}/pulse)
add_test(NAME pulse_daemon_start COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/audio-server.sh start ${QV_PULSE_DIR})
add_test(NAME pulse_daemon_stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/audio-server.sh stop ${QV_PULSE_DIR})
set_tests_properties(pulse_daemon_start PROPERTIES FIXTURES_SETUP pulse_daemon LABELS audio TIMEOUT 30)
set_tests_properties(pulse_daemon_stop PROPERTIES FIXTURES_CLEANUP pulse_daemon LABELS audio TIMEOUT 30)

# The tests change the daemon's devices (unload a sink, switch defaults), so they run one at a
# time; and they listen to real-time audio, so nothing else runs beside them to starve the daemon. Their names are only known after discovery, so a
# small script applies the lock once the discovered tests of each folder are included.
file(GLOB_RECURSE _qv_audio_tests CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/common/*_audio_test.cpp
  ${CMAKE_SOURCE_DIR}/platform/*_audio_test.cpp
  ${CMAKE_SOURCE_DIR}/recorder/*_audio_test.cpp
  ${CMAKE_SOURCE_DIR}/app/*_audio_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/*_audio_test.cpp)
foreach(_src IN LISTS _qv_audio_tests)
  get_filename_component(_name ${_src} NAME_WE)
  get_filename_component(_dir ${_src} DIRECTORY)
  get_filename_component(_dir ${_dir} DIRECTORY)  # the folder whose CMakeLists adds <dir>/tests
  if(_dir STREQUAL "${CMAKE_SOURCE_DIR}")
    set(_dir ${CMAKE_SOURCE_DIR}/tests)
  endif()
  if(_dir MATCHES "/platform/[^/]+$")  # platform/pulse/tests and the like are added by platform/
    set(_dir ${CMAKE_SOURCE_DIR}/platform)
  endif()
  set(_lock ${CMAKE_BINARY_DIR}/pulse-lock/${_name}.cmake)
  file(WRITE ${_lock}
    "if(DEFINED ${_name}_TESTS)\n"
    "  set_tests_properties(\${${_name}_TESTS} PROPERTIES RESOURCE_LOCK pulse_daemon RUN_SERIAL TRUE)\n"
    "endif()\n")
  set_property(DIRECTORY ${_dir} APPEND PROPERTY TEST_INCLUDE_FILES ${_lock})
endforeach()
