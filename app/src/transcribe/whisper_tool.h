#pragma once
// Where the speech-to-text program whisper-cli and its Whisper model file lie. Pure lookups: they
// read the environment and the disk anew at every call, change nothing, and may run on any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qv {

inline const std::string kWhisperCliName = program_file_name("whisper-cli");

// QUENLIVAR_MODELS_DIR first when set (unchanged; "" stands for the current folder), then
// {data}/models.
std::vector<std::filesystem::path> whisper_model_dirs(const std::filesystem::path& data,
                                                      const EnvReader& env = env_text);

// "ggml-small.bin" before "ggml-base.bin" unless `pref` is exactly "base"; the preferred model in
// any folder wins over the other one in an earlier folder.
std::expected<std::filesystem::path, std::string> find_whisper_model(
    const std::vector<std::filesystem::path>& dirs, std::string_view pref);

// About what one whisper-cli run holds for each model: the model itself, the encoder's and the
// decoder's buffers and the recording's samples. A run of "small" was measured at 0.85 to 1 GB;
// "base" needs about half of that.
inline constexpr uint64_t kSmallRunBytes = uint64_t{1} << 30;
inline constexpr uint64_t kBaseRunBytes = uint64_t{512} << 20;

// What one run of `model` (a path find_whisper_model returned) holds in memory: base's for
// "ggml-base.bin", small's for any other, the larger.
uint64_t whisper_run_bytes(const std::filesystem::path& model);

// QUENLIVAR_WHISPER_BIN as written, then {data}/bin/whisper-cli, then whisper-cli in `own_dir`
// (the running program's folder; empty skips it).
std::expected<std::filesystem::path, std::string> find_whisper_cli(
    const std::filesystem::path& data, const EnvReader& env = env_text,
    const std::filesystem::path& own_dir = executable_dir());

}  // namespace qv
