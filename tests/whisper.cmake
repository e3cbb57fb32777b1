# The small Whisper models that the tests run the real whisper-cli with, generated at build time
# into ${CMAKE_BINARY_DIR}/tests/whisper-models (see tests/tools/make_whisper_test_model.cpp and
# tests/support/whisper_fixture.h), and the heavier one of the benchmarks, built by `bench` alone.
if(NOT QV_BUILD_TESTS AND NOT QV_BUILD_BENCH)
  return()
endif()

set(QV_WHISPER_MODELS_DIR ${CMAKE_BINARY_DIR}/tests/whisper-models)
add_executable(make_whisper_test_model ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_whisper_test_model.cpp)
set_target_properties(make_whisper_test_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
target_compile_definitions(qv_test_support PUBLIC QV_WHISPER_MODELS_DIR="${QV_WHISPER_MODELS_DIR}")

if(QV_BUILD_TESTS)
  add_custom_command(
    OUTPUT ${QV_WHISPER_MODELS_DIR}/ggml-tiny-random.bin ${QV_WHISPER_MODELS_DIR}/ggml-header-only.bin
    COMMAND make_whisper_test_model ${QV_WHISPER_MODELS_DIR}
    DEPENDS make_whisper_test_model
    COMMENT "Generating the Whisper test models")
  add_custom_target(whisper_test_models
    DEPENDS ${QV_WHISPER_MODELS_DIR}/ggml-tiny-random.bin ${QV_WHISPER_MODELS_DIR}/ggml-header-only.bin)
  add_dependencies(qv_test_programs whisper_test_models)
endif()

if(QV_BUILD_BENCH)
  # The real tiny model's width and depth, random weights steered to one word (about 75 MB): a
  # run of a one-minute recording keeps its four threads busy about as long as a real model does.
  set(_bench_model ${QV_WHISPER_MODELS_DIR}/ggml-tiny-layout-random.bin)
  add_custom_command(
    OUTPUT ${_bench_model}
    COMMAND make_whisper_test_model ${QV_WHISPER_MODELS_DIR} tiny-layout-random 384 6 4 one-word
    DEPENDS make_whisper_test_model
    COMMENT "Generating the Whisper benchmark model")
  add_custom_target(whisper_bench_model DEPENDS ${_bench_model})
  # The benchmarks also run the fakes of the other programs.
  add_dependencies(bench whisper_bench_model qv_test_programs)
endif()
