#pragma once
// What the Settings view shows of the speech tools: which Whisper models lie in the model folders,
// which one a transcription would use, and whether the speech-to-text and speaker programs are in
// place. Only reads the disk, the environment and the settings; never fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/json.h"
#include "platform/paths.h"

namespace qv {

struct ModelInventory {
  bool whisper_ready = false;           // the program is found and a model resolves
  bool small = false;                   // ggml-small.bin lies in a model folder
  bool base = false;                    // ggml-base.bin lies in a model folder
  std::optional<std::string> resolved;  // the model a transcription would use (invalid UTF-8 replaced)
  bool speakers_ready = false;          // the speaker program and both of its models
  bool operator==(const ModelInventory&) const = default;
};

// {"whisperReady", "small", "base", "resolved", "speakersReady"} in this order.
Json model_inventory_json(const ModelInventory& inventory);

// Whether "ggml-{name}.bin" is a regular file (links followed) in one of `dirs`; its size is not
// looked at.
bool whisper_model_present(const std::vector<std::filesystem::path>& dirs, std::string_view name);

// `own_dir` is the running program's folder, where a Whisper program may lie beside it.
ModelInventory model_inventory(const std::filesystem::path& data, const EnvReader& env = env_text,
                               const std::filesystem::path& own_dir = executable_dir());

}  // namespace qv
