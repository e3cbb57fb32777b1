# whisper-cli lies beside quenlivar in ${QV_BIN_DIR}, where the program looks for it. scripts/setup
# builds it from the pinned source of scripts/whisper-cli.pin into .deps/<package>-<version>/;
# every configure copies it from there (scripts/run and scripts/test configure on each call).
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/whisper-cli.pin _qv_package REGEX "^WHISPER_SOURCE_PACKAGE=")
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/whisper-cli.pin _qv_version REGEX "^WHISPER_SOURCE_VERSION=")
string(REPLACE "WHISPER_SOURCE_PACKAGE=" "" _qv_package "${_qv_package}")
string(REPLACE "WHISPER_SOURCE_VERSION=" "" _qv_version "${_qv_version}")
set(QV_WHISPER_CLI_BUILT ${CMAKE_SOURCE_DIR}/.deps/${_qv_package}-${_qv_version}/whisper-cli)
if(EXISTS ${QV_WHISPER_CLI_BUILT})
  configure_file(${QV_WHISPER_CLI_BUILT} ${QV_BIN_DIR}/whisper-cli COPYONLY)
else()
  # No stale copy of another version stays behind.
  file(REMOVE ${QV_BIN_DIR}/whisper-cli)
  message(WARNING "whisper-cli is not built yet (${QV_WHISPER_CLI_BUILT} is missing): run scripts/setup. "
                  "Until then the program cannot transcribe and the whisper-cli tests fail.")
endif()
