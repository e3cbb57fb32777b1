# The small Whisper models that the tests run the real whisper-cli with, generated at build time
# into ${CMAKE_BINARY_DIR}/tests/whisper-models (see tests/tools/make_whisper_test_model.cpp and
# tests/support/whisper_fixture.h).
if(NOT QV_BUILD_TESTS)
  return()
endif()

set(QV_WHISPER_MODELS_DIR ${CMAKE_BINARY_DIR}/tests/whisper-models)
add_executable(make_whisper_test_model ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_whisper_test_model.cpp)
set_target_properties(make_whisper_test_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
add_custom_command(
  OUTPUT ${QV_WHISPER_MODELS_DIR}/ggml-tiny-random.bin ${QV_WHISPER_MODELS_DIR}/ggml-header-only.bin
  COMMAND make_whisper_test_model ${QV_WHISPER_MODELS_DIR}
  DEPENDS make_whisper_test_model
  COMMENT "Generating the Whisper test models")
add_custom_target(whisper_test_models
  DEPENDS ${QV_WHISPER_MODELS_DIR}/ggml-tiny-random.bin ${QV_WHISPER_MODELS_DIR}/ggml-header-only.bin)
add_dependencies(qv_test_programs whisper_test_models)
target_compile_definitions(qv_test_support PUBLIC QV_WHISPER_MODELS_DIR="${QV_WHISPER_MODELS_DIR}")
