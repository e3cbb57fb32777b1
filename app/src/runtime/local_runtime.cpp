#include "runtime/local_runtime.h"

#include "app_state.h"
#include "core/log.h"
#include "core/settings.h"
#include "runtime/runtime_preparation.h"

namespace qv {

namespace fs = std::filesystem;

std::string notes_model_for_memory(std::optional<uint64_t> total_bytes) {
  if (!total_bytes || *total_bytes == 0) return kLargeNotesModel;
  const double gib = static_cast<double>(*total_bytes) * (1.0 / 1024) * (1.0 / 1024) * (1.0 / 1024);
  return gib < 13.0 ? kSmallNotesModel : kLargeNotesModel;
}

std::expected<void, std::string> prepare_local_runtime(const AppHandle& app, const fs::path& data, bool summaries,
                                                       const LocalRuntimeSteps& steps) {
  SettingsFile* file = given_or_state(steps.settings, app, &AppState::settings);
  if (!file) return std::unexpected(not_set_up_text("save the settings"));
  Settings settings = load_settings(data);
  std::error_code ec;
  const bool first_start = !fs::is_regular_file(data / "settings.json", ec);
  if (summaries) {
    append_log(data, "Prepare requested: transcription and notes.");
    if (first_start) settings.llm_model = notes_model_for_memory(steps.memory());
  } else {
    append_log(data, "Prepare requested: transcription only.");
  }
  settings.summaries = summaries;
  if (auto saved = file->write(settings); !saved) return saved;

  auto kept = steps.prepare ? steps.prepare(app, data, settings.llm_model, settings.whisper_model, summaries)
                            : prepare_runtime(app, data, settings.llm_model, settings.whisper_model, summaries);
  if (!kept) return std::unexpected(kept.error());
  if (summaries && *kept != settings.llm_model) {
    auto saved = file->update([&](Settings& s) { s.llm_model = *kept; });
    if (!saved) return std::unexpected(saved.error());
  }
  return {};
}

}  // namespace qv
