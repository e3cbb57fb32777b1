#pragma once
// The preparation run behind the Boot screen: with notes on, a local engine that answers and the
// notes model in it; always, the Whisper program and the Whisper model; then the final checks, the
// recorder included. Every stage is reported as `bootstrap` events; what is present is skipped, so
// a prepared computer downloads nothing and asks no listing service.
#include <expected>
#include <filesystem>
#include <string>

#include "app_state.h"
#include "common/env.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "runtime/engine_start.h"
#include "runtime/program_files.h"
#include "runtime/whisper_model_download.h"

namespace qv {

inline const std::string kRecorderProgramName = program_file_name("quenlivar-recorder");

struct PreparationOptions {
  EnvReader env = env_text;                          // QUENLIVAR_WHISPER_BIN and the download hosts
  std::filesystem::path program_dir = executable_dir();  // the running program's folder
  EngineStartOptions engine;
  FileCopier copy = place_file;
  RuntimeLocks* locks = nullptr;  // null: the shell's state's
};

// Whether the recorder program lies in `program_dir` (the running program's folder).
bool recorder_installed(const std::filesystem::path& program_dir = executable_dir());

// Returns `llm_model` unchanged, or the first failure's text; a failure sends no event. One run at
// a time per set of locks (the program has one, in its state): a second caller waits and then
// finds the work done.
std::expected<std::string, std::string> prepare_runtime(const AppHandle& app, const std::filesystem::path& data,
                                                        const std::string& llm_model,
                                                        const std::string& whisper_model, bool notes,
                                                        const PreparationOptions& options = {});

}  // namespace qv
