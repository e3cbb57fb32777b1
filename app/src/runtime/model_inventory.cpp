/*
 * Builds the snapshot of speech tools that the Settings view shows, and turns it into JSON.
 * model_inventory probes the model folders, the model named in the saved settings, the Whisper
 * program and the speaker tools. It fills each field on its own, so one missing piece leaves the
 * others as found.
 */
#include "runtime/model_inventory.h"

#include "common/text.h"
#include "core/settings.h"
#include "transcribe/diarization.h"
#include "transcribe/whisper_tool.h"

namespace qv {

Json model_inventory_json(const ModelInventory& inventory) {
  Json j = Json::object();
  j["whisperReady"] = inventory.whisper_ready;
  j["small"] = inventory.small;
  j["base"] = inventory.base;
  // A model that does not resolve becomes JSON null rather than an empty string.
  j["resolved"] = inventory.resolved ? Json(*inventory.resolved) : Json(nullptr);
  j["speakersReady"] = inventory.speakers_ready;
  return j;
}

bool whisper_model_present(const std::vector<std::filesystem::path>& dirs, std::string_view name) {
  // For name "small" this looks for ggml-small.bin in each folder in turn and stops at the first
  // hit.
  const std::string file = "ggml-" + std::string(name) + ".bin";
  for (const auto& dir : dirs)
    if (is_existing_file(dir / file)) return true;
  return false;
}

ModelInventory model_inventory(const std::filesystem::path& data, const EnvReader& env,
                               const std::filesystem::path& own_dir) {
  const auto dirs = whisper_model_dirs(data, env);
  const Settings settings = load_settings(data);
  ModelInventory inventory;
  if (auto model = find_whisper_model(dirs, settings.whisper_model)) inventory.resolved = to_valid_utf8(model->string());
  // Ready needs both a resolved model and a found program; either one alone leaves it false.
  inventory.whisper_ready = inventory.resolved && find_whisper_cli(data, env, own_dir).has_value();
  inventory.small = whisper_model_present(dirs, "small");
  inventory.base = whisper_model_present(dirs, "base");
  inventory.speakers_ready = speakers_ready(data, env);
  return inventory;
}

}  // namespace qv
