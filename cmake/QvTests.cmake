# Test and benchmark conventions, shared by every folder.
#
#   qv_add_tests(DIR <folder> LIBS <libs...>)
#     Every <folder>/*_test.cpp becomes one GoogleTest program. Its label comes from its name:
#       *_integration_test.cpp -> integration   (real programs with fakes of external tools)
#       *_audio_test.cpp       -> audio         (needs the private PulseAudio daemon fixture)
#       *_window_test.cpp      -> window        (the real window under Xvfb)
#       anything else          -> unit
#   qv_add_benchmarks(DIR <folder> LIBS <libs...>)
#     Every <folder>/*_bench.cpp becomes a Google Benchmark program, built by the `bench` target.

if(QV_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  if(NOT TARGET bench)
    add_custom_target(bench)
  endif()
endif()

function(qv_add_tests)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(QT "" "DIR" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${QT_DIR}/*_test.cpp)
  foreach(_src IN LISTS _tests)
    get_filename_component(_name ${_src} NAME_WE)
    set(_label unit)
    set(_fixture "")
    if(_name MATCHES "_integration_test$")
      set(_label integration)
    elseif(_name MATCHES "_audio_test$")
      set(_label audio)
      set(_fixture pulse_daemon)
    elseif(_name MATCHES "_window_test$")
      set(_label window)
    endif()
    add_executable(${_name} ${_src})
    set_target_properties(${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${_name} PRIVATE ${QT_LIBS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    add_dependencies(${_name} qv_test_programs)
    set(_props LABELS ${_label})
    if(_fixture)
      # They share one sound server and each sets its default devices and plays into them: two at
      # once would record each other's tones.
      list(APPEND _props FIXTURES_REQUIRED ${_fixture} RESOURCE_LOCK ${_fixture})
    endif()
    if(_label STREQUAL window)
      # They share one X display: a test that finds "the window titled Quenlivar" must not find,
      # and close, another test's.
      list(APPEND _props RESOURCE_LOCK x_display)
    endif()
    if(_name STREQUAL playback_window_test)
      # Twenty players opened and heard in turn: beside Chromium page tests on a small machine
      # they would take minutes and could miss their waits; alone they take under a minute.
      list(APPEND _props RUN_SERIAL TRUE TIMEOUT 600)
    endif()
    if(_label STREQUAL integration)
      # ggml would try to attach a debugger to a real whisper-cli that aborts.
      list(APPEND _props ENVIRONMENT_MODIFICATION GGML_NO_BACKTRACE=set:1)
    endif()
    gtest_discover_tests(${_name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${_props} ENVIRONMENT "QV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
  endforeach()
endfunction()

function(qv_add_benchmarks)
  if(NOT QV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(QB "" "DIR" "LIBS" ${ARGN})
  file(GLOB _benches CONFIGURE_DEPENDS ${QB_DIR}/*_bench.cpp)
  foreach(_src IN LISTS _benches)
    get_filename_component(_name ${_src} NAME_WE)
    add_executable(${_name} EXCLUDE_FROM_ALL ${_src})
    set_target_properties(${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${_name} PRIVATE ${QB_LIBS} qv_test_support benchmark::benchmark benchmark::benchmark_main)
    add_dependencies(bench ${_name})
  endforeach()
endfunction()
