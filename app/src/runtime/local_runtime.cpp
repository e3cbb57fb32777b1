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
                                                       const std::optional<std::string>& locale,
                                                       const LocalRuntimeSteps& steps) {
  SettingsFile* file = given_or_state(steps.settings, app, &AppState::settings);
  if (!file) return std::unexpected(not_set_up_text("save the settings"));
  append_log(data, summaries ? "Prepare requested: transcription and notes."
                             : "Prepare requested: transcription only.");
  auto first_start = [&] {
    std::error_code ec;
    return !fs::is_regular_file(data / "settings.json", ec);
  };
  // Asked before the writers' lock is taken, and only when a first start may need the answer.
  std::optional<std::string> by_memory;
  if (summaries && first_start()) by_memory = notes_model_for_memory(steps.memory());
  // Read, changed and written under the writers' lock, so a Settings save is never overwritten
  // with what was read before it.
  auto saved = file->update([&](Settings& s) {
    // A save that came in meanwhile made the file: its model stays.
    if (by_memory && first_start()) s.llm_model = *by_memory;
    s.summaries = summaries;
    if (locale) {
      // As a Settings save stores it: "es", or else "en".
      Settings shown;
      shown.locale = *locale;
      s.locale = normalize_settings(shown).locale;
    }
  });
  if (!saved) return std::unexpected(saved.error());
  const Settings& settings = *saved;

  auto kept = steps.prepare ? steps.prepare(app, data, settings.llm_model, settings.whisper_model, summaries)
                            : prepare_runtime(app, data, settings.llm_model, settings.whisper_model, summaries);
  if (!kept) return std::unexpected(kept.error());
  const bool other_notes_model = summaries && kept->notes_model != settings.llm_model;
  if (other_notes_model || kept->whisper_instead) {
    auto stored = file->update([&](Settings& s) {
      if (other_notes_model) s.llm_model = kept->notes_model;
      if (kept->whisper_instead) s.whisper_model = *kept->whisper_instead;
    });
    if (!stored) return std::unexpected(stored.error());
  }
  return {};
}

}  // namespace qv
