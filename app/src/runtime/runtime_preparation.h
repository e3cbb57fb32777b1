#pragma once
// The preparation run behind the Boot screen: with notes on, a local engine that answers and the
// notes model in it; always, the Whisper program and the Whisper model; then the final checks, the
// recorder included. Every stage is reported as `bootstrap` events; what is present is skipped, so
// a prepared computer downloads nothing and asks no listing service.
#include <expected>
#include <filesystem>
#include <optional>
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

// What a run ends with, for the settings to keep.
struct PreparedRuntime {
  std::string notes_model;  // the `llm_model` it was given
  // "small" or "base" when the chosen Whisper model could not be fetched and the run went on with
  // the other one, which was in place; nothing when it used the chosen one.
  std::optional<std::string> whisper_instead;
};

// The run, or the first failure's text; a failure sends no event. A chosen Whisper model that
// cannot be fetched (no network) gives way to the other one when that one is in place, with a log
// line that says so: an offline start is not locked out for a model the user chose but never got.
// One run at a time per set of locks (the program has one, in its state): a second caller waits
// and then finds the work done.
std::expected<PreparedRuntime, std::string> prepare_runtime(const AppHandle& app, const std::filesystem::path& data,
                                                            const std::string& llm_model,
                                                            const std::string& whisper_model, bool notes,
                                                            const PreparationOptions& options = {});

}  // namespace qv
