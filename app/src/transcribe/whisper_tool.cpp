/*
 * Finds what a transcription needs: the folders searched for a model, the model file to use, the
 * memory its run is counted at, and the whisper-cli program. Each search returns the first
 * existing file in a fixed order, or a message for the user.
 */
#include "transcribe/whisper_tool.h"

#include <system_error>

#include "core/data_layout.h"

namespace qv {

namespace {
constexpr const char* kNoModel = "Download a Whisper model in Settings before transcribing.";
constexpr const char* kNoCli =
    "Whisper is not installed yet. Stay on the preparation screen until the download finishes.";
}  // namespace

std::vector<std::filesystem::path> whisper_model_dirs(const std::filesystem::path& data, const EnvReader& env) {
  std::vector<std::filesystem::path> dirs;
  // path("") / "ggml-small.bin" is the relative file name: the current folder, as meant.
  if (auto extra = env("QUENLIVAR_MODELS_DIR")) dirs.emplace_back(*extra);
  dirs.push_back(models_dir(data));
  return dirs;
}

std::expected<std::filesystem::path, std::string> find_whisper_model(
    const std::vector<std::filesystem::path>& dirs, std::string_view pref) {
  // Base goes first only for a pref of exactly "base"; any other, empty included, tries small
  // first. Each name is looked for in every folder before the next name, so a small model in the
  // data folder wins over a base model in the extra folder.
  const bool base_first = pref == "base";
  for (const char* name : {base_first ? "base" : "small", base_first ? "small" : "base"}) {
    const std::string file = std::string("ggml-") + name + ".bin";
    for (const auto& dir : dirs) {
      if (is_existing_file(dir / file)) return dir / file;
    }
  }
  return std::unexpected(kNoModel);
}

uint64_t whisper_run_bytes(const std::filesystem::path& model) {
  // Any other file name counts as the small model.
  return model.filename() == "ggml-base.bin" ? kBaseRunBytes : kSmallRunBytes;
}

std::expected<std::filesystem::path, std::string> find_whisper_cli(const std::filesystem::path& data,
                                                                  const EnvReader& env,
                                                                  const std::filesystem::path& own_dir) {
  // An env value that names no existing file falls through to the data folder, then to own_dir
  // when given.
  if (auto configured = env("QUENLIVAR_WHISPER_BIN"); configured && is_existing_file(*configured))
    return std::filesystem::path(*configured);
  if (auto in_data = bin_dir(data) / kWhisperCliName; is_existing_file(in_data)) return in_data;
  if (!own_dir.empty()) {
    if (auto beside = own_dir / kWhisperCliName; is_existing_file(beside)) return beside;
  }
  return std::unexpected(kNoCli);
}

}  // namespace qv
