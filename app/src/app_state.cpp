#include "app_state.h"

#include "core/data_layout.h"
#include "core/library.h"
#include "core/log.h"
#include "core/unfinished_writes.h"
#include "core/unlisted_recordings.h"
#include "platform/paths.h"
#include "qv_config/app_config.h"

namespace qv {

std::expected<AppState*, std::string> setup_core(const std::filesystem::path& data_dir, const AppHandle& app) {
  for (const auto& folder : {recordings_dir(data_dir), transcripts_dir(data_dir), models_dir(data_dir), logs_dir(data_dir)})
    if (auto made = create_data_subfolder(folder); !made) return std::unexpected(made.error());
  append_log(data_dir, "Quenlivar opened.");
  auto db = open_library(data_dir);
  if (!db) return std::unexpected(db.error());
  // Never deleted: detached threads may still use it while the process ends.
  auto* state = new AppState(std::move(*db), app, data_dir);
  // Before the page loads, so its first listing already holds what an earlier run left behind.
  adopt_unlisted_recordings(state->library, data_dir);
  remove_unfinished_writes(data_dir);
  return state;
}

std::expected<void, std::string> setup_app(const AppHandle& app) {
  if (!app) return std::unexpected(std::string("the shell has no application handle"));
  std::filesystem::path data_dir = app->app_data_dir();
  // None to be had from the environment: the resolver says why.
  if (data_dir.empty())
    if (auto resolved = resolve_app_data_dir(); !resolved) return std::unexpected(resolved.error());
  if (data_dir.empty() || !data_dir.is_absolute())
    return std::unexpected(std::string("couldn't resolve the data folder of ") + std::string(config::kIdentifier));
  auto state = setup_core(data_dir, app);
  if (!state) return std::unexpected(state.error());
  app->manage(*state);
  return {};
}

}  // namespace qv
