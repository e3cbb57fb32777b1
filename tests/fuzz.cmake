# Fuzzing of the audio import: random bytes as the file a user picked, converted with the
# built-in decoders, under AddressSanitizer and LeakSanitizer. A short bounded run is a CTest
# test (label "fuzz"); build/tests/fuzz/import_fuzz runs longer by hand:
#   build/tests/fuzz/import_fuzz -max_total_time=60 build/test-tmp/import-fuzz/corpus
# The project builds with g++ (C++23); libFuzzer needs clang, which builds only the entry file.
if(NOT QV_BUILD_TESTS)
  return()
endif()
find_program(QV_CLANGXX NAMES clang++ clang++-14)
if(NOT QV_CLANGXX)
  message(FATAL_ERROR "clang++ is needed for the fuzz tests (scripts/setup installs it)")
endif()

set(_fuzz_dir ${CMAKE_SOURCE_DIR}/tests/fuzz)
set(_sanitize -fsanitize=address -fno-omit-frame-pointer -fsanitize-coverage=trace-pc,trace-cmp)
add_library(qv_import_fuzz_lib STATIC
  ${CMAKE_SOURCE_DIR}/app/src/import/audio_convert.cpp
  ${CMAKE_SOURCE_DIR}/app/src/import/audio_decode.cpp
  ${CMAKE_SOURCE_DIR}/common/wav_reader.cpp
  ${CMAKE_SOURCE_DIR}/app/src/import/find_ffmpeg.cpp
  ${_fuzz_dir}/import_fuzz_bridge.cpp)
target_include_directories(qv_import_fuzz_lib PRIVATE ${CMAKE_SOURCE_DIR}/app/src ${CMAKE_SOURCE_DIR})
target_compile_options(qv_import_fuzz_lib PRIVATE ${_sanitize})
target_link_libraries(qv_import_fuzz_lib PUBLIC qv_platform qv_common PkgConfig::LIBAV)

find_program(QV_OBJCOPY NAMES objcopy REQUIRED)
set(_fuzz_bin ${CMAKE_BINARY_DIR}/tests/fuzz/import_fuzz)
set(_fuzz_lib ${CMAKE_BINARY_DIR}/tests/fuzz/libqv_import_fuzz_renamed.a)
add_custom_command(
  OUTPUT ${_fuzz_bin}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests/fuzz
  # libFuzzer's own trace-pc callback only aborts; g++'s calls go to the entry file's instead.
  COMMAND ${QV_OBJCOPY} --redefine-sym __sanitizer_cov_trace_pc=qv_cov_trace_pc
          $<TARGET_FILE:qv_import_fuzz_lib> ${_fuzz_lib}
  COMMAND ${QV_CLANGXX} -g -O1 -fsanitize=fuzzer,address ${_fuzz_dir}/import_fuzz_target.cpp
          ${_fuzz_lib} $<TARGET_FILE:qv_platform> $<TARGET_FILE:qv_common>
          -lavformat -lavcodec -lavutil -lstdc++ -lpthread -o ${_fuzz_bin}
  DEPENDS ${_fuzz_dir}/import_fuzz_target.cpp qv_import_fuzz_lib qv_platform qv_common
  COMMENT "Linking the import fuzzer with clang"
  VERBATIM)
add_custom_target(import_fuzz ALL DEPENDS ${_fuzz_bin})

set(_fuzz_work ${CMAKE_BINARY_DIR}/test-tmp/import-fuzz)
add_test(NAME import_fuzz_seeds COMMAND sh ${_fuzz_dir}/make_import_seeds.sh ${_fuzz_work}/seeds)
set_tests_properties(import_fuzz_seeds PROPERTIES FIXTURES_SETUP import_fuzz_seeds LABELS fuzz)
# New inputs go to a fresh folder each run; the seeds are read from theirs.
add_test(NAME import_fuzz
  COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && exec \"$0\" -max_total_time=20 -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \"$1\" \"$2\""
          ${_fuzz_bin} ${_fuzz_work}/corpus ${_fuzz_work}/seeds)
set_tests_properties(import_fuzz PROPERTIES FIXTURES_REQUIRED import_fuzz_seeds LABELS fuzz TIMEOUT 120)
