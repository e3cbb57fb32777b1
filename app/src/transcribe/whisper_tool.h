#pragma once
// Where the speech-to-text program whisper-cli and its Whisper model file lie. Pure lookups: they
// read the environment and the disk anew at every call, change nothing, and may run on any thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qv {

// Reads one environment variable: its value when set and valid UTF-8. Tests pass their own.
using EnvReader = std::function<std::optional<std::string>(const char*)>;

inline const std::string kWhisperCliName = program_file_name("whisper-cli");

// QUENLIVAR_MODELS_DIR first when set (unchanged; "" stands for the current folder), then
// {data}/models.
std::vector<std::filesystem::path> whisper_model_dirs(const std::filesystem::path& data,
                                                      const EnvReader& env = env_text);

// "ggml-small.bin" before "ggml-base.bin" unless `pref` is exactly "base"; the preferred model in
// any folder wins over the other one in an earlier folder.
std::expected<std::filesystem::path, std::string> find_whisper_model(
    const std::vector<std::filesystem::path>& dirs, std::string_view pref);

// QUENLIVAR_WHISPER_BIN as written, then {data}/bin/whisper-cli, then whisper-cli in `own_dir`
// (the running program's folder; empty skips it).
std::expected<std::filesystem::path, std::string> find_whisper_cli(
    const std::filesystem::path& data, const EnvReader& env = env_text,
    const std::filesystem::path& own_dir = executable_dir());

// An existing entry that is not a folder, links followed; every error counts as "not there".
bool is_existing_file(const std::filesystem::path& p);

}  // namespace qv
