/*
 * Gets the local tools ready for recording, transcription and, when asked, notes. prepare_runtime
 * lets only one preparation run at a time through the shared locks' preparing mutex, then hands
 * off to prepare_locked. prepare_locked makes the model folders, readies the notes engine and
 * model, and installs the Whisper program when it is absent. It then fetches the chosen Whisper
 * model under that model's lock, falling back to the other model, and checks every piece before
 * reporting ready. Progress goes out as bootstrap steps, and notable choices are written to the
 * log.
 */
#include "runtime/runtime_preparation.h"

#include <mutex>

#include "common/files.h"
#include "core/bootstrap_event.h"
#include "core/data_layout.h"
#include "core/log.h"
#include "notes/engine_client.h"
#include "runtime/download.h"
#include "runtime/released_program.h"
#include "runtime/remote_sources.h"
#include "transcribe/whisper_tool.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::expected<void, std::string> prepare_notes_model(const AppHandle& app, const fs::path& data,
                                                     const std::string& name, const EngineStartOptions& engine,
                                                     const EngineAddress& address) {
  emit_bootstrap_step(app, "engine", -1, "check");
  // The engine has to be running before its models can be listed or pulled.
  if (auto up = ensure_engine(app, data, name, engine); !up) return up;
  // Asked through the address the engine start may just have changed; a failed listing is empty.
  bool listed = false;
  // The loop only ever sets `listed`, so a single model_name_matches hit among the listed models
  // is enough to skip the download.
  if (auto models = list_engine_models(address))
    for (const auto& m : *models) listed = listed || model_name_matches(m.name, name);
  if (listed) {
    append_log(data, "Notes model " + name + " is already on this PC. Not downloading it again.");
    emit_bootstrap_step(app, "notes", 100, "have:" + name);
    return {};
  }
  append_log(data, "Downloading notes model " + name + ".");
  emit_bootstrap_step(app, "notes", 0, name);
  // The callback's second argument is ignored; each percent is forwarded as a notes progress
  // event.
  auto pulled = pull_engine_model(address, name, [&](uint32_t percent, bool) {
    emit_notes_progress(app, name, static_cast<int32_t>(percent));
  });
  if (!pulled) return pulled;
  // A finished pull is checked again through the engine, so a pull that succeeds without the model
  // showing up still fails.
  if (!notes_model_installed(address, name))
    return std::unexpected("The notes model " + name + " did not appear after the download.");
  emit_bootstrap_step(app, "notes", 100, "");
  return {};
}

// The Whisper program out of the configured release asset, into {data}/bin.
std::expected<void, std::string> install_whisper_program(const AppHandle& app, const fs::path& data,
                                                         const PreparationOptions& o) {
  const RemoteSources sources = remote_sources(o.env);
  const std::string& asset = sources.whisper_asset;
  // unpack_fresh empties this subfolder on every install, while the archive itself is downloaded
  // beside it under the asset's name.
  const fs::path folder = download_dir(data) / "whisper-bin";
  auto program = fetch_released_program(
      app, data,
      {whisper_releases_url(sources), [&](std::string_view name) { return name == asset; }, "whisper", asset,
       download_dir(data) / asset, folder, kWhisperCliName},
      {"Couldn't look up the Whisper release: ", "Whisper releases were refused (", ")",
       "No Windows Whisper build is published.", "The Whisper archive does not contain whisper-cli.exe."});
  if (!program) return std::unexpected(program.error());

  const fs::path bin = bin_dir(data);
  if (auto made = create_folder(bin); !made) return made;
  const fs::path own_folder = program->parent_path();
  // The libraries first, the program last: once it is in bin it counts as installed for good.
  if (auto copied = copy_dir_all(own_folder, bin, {folder, program->filename().string(), o.copy}); !copied)
    return copied;
  // Placed last through o.copy, so a break before this line leaves bin without the program and the
  // next preparation installs it again.
  return o.copy(*program, bin / program->filename());
}

std::expected<PreparedRuntime, std::string> prepare_locked(const AppHandle& app, const fs::path& data,
                                                           const std::string& llm, const std::string& whisper_model,
                                                           bool notes, RuntimeLocks& locks,
                                                           const PreparationOptions& o) {
  // Both folders are made even for a run without notes, and a failure here stops the run before
  // any download.
  if (auto made = create_folder(data / "ollama" / "models"); !made) return std::unexpected(made.error());
  if (auto made = create_folder(models_dir(data)); !made) return std::unexpected(made.error());

  // The engine address comes from the options, or else from the app state, and it is required only
  // when notes are on.
  EngineAddress* address = given_or_state(o.engine.address, app, &AppState::engine_address);
  if (notes && !address) return std::unexpected(not_set_up_text("start the local engine"));
  if (notes)
    if (auto ready = prepare_notes_model(app, data, llm, o.engine, *address); !ready)
      return std::unexpected(ready.error());

  emit_bootstrap_step(app, "whisper", 0, "");
  // Only a missing program triggers the install; a program that is already found is not fetched
  // again.
  if (!find_whisper_cli(data, o.env, o.program_dir))
    if (auto installed = install_whisper_program(app, data, o); !installed)
      return std::unexpected(installed.error());

  // Under the model's own lock, which the Settings view's download of it takes too.
  const std::string chosen = whisper_model == "base" ? "base" : "small";
  const std::string file = *whisper_model_file(chosen);
  fs::path model = models_dir(data) / file;
  // in_place only emits the finished step, and fetch downloads into models_dir; both are handed to
  // fetch_whisper_model_once.
  auto in_place = [&] { emit_bootstrap_step(app, "whisper", 100, file); };
  const std::string url = whisper_model_url(remote_sources(o.env), file);
  auto fetch = [&] { return download_file(app, "whisper", url, model, file); };
  // The notes model is passed back unchanged, and whisper_instead stays empty unless the fallback
  // below is taken.
  PreparedRuntime prepared{llm, std::nullopt};
  if (auto got = fetch_whisper_model_once(locks, chosen, model, in_place, fetch); !got) {
    // Without network the chosen model may never come; the other one, when in place, transcribes.
    const std::string other = chosen == "base" ? "small" : "base";
    const std::string other_file = *whisper_model_file(other);
    // The other model counts only when its file is larger than kWhisperModelKeepAbove; otherwise
    // the original download error is returned.
    if (!is_file_larger_than(models_dir(data) / other_file, kWhisperModelKeepAbove))
      return std::unexpected(got.error());
    append_log(data, "The Whisper model " + file + " could not be downloaded (" + got.error() + "). Going on with " +
                         other_file + ", which is on this PC, and keeping it as the chosen Whisper model.");
    emit_bootstrap_step(app, "whisper", 100, other_file);
    model = models_dir(data) / other_file;
    // Returning the other name lets the caller store it as the chosen Whisper model, which the log
    // line announces.
    prepared.whisper_instead = other;
  }

  // This check runs after any fallback, so `model` may now be the other file; it must exceed
  // kWhisperModelKeepAbove and the program must be found.
  if (!find_whisper_cli(data, o.env, o.program_dir) || !is_file_larger_than(model, kWhisperModelKeepAbove))
    return std::unexpected(
        std::string("Whisper is not ready. The transcription program and its model both have to finish downloading."));
  // The recorder is never downloaded here; it must lie beside the running program in program_dir.
  if (!recorder_installed(o.program_dir))
    return std::unexpected(std::string("The recorder is not installed with Quenlivar. Reinstall Quenlivar."));
  // The notes model is checked last, through the same address that was used for the pull.
  if (notes && !notes_model_installed(*address, llm))
    return std::unexpected("The notes model " + llm + " is not ready.");
  emit_bootstrap_step(app, "ready", 100, "");
  return prepared;
}

}  // namespace

bool recorder_installed(const fs::path& program_dir) {
  // An empty program folder counts as no recorder instead of a lookup of the bare name.
  if (program_dir.empty()) return false;
  return is_existing_file(program_dir / kRecorderProgramName);
}

std::expected<PreparedRuntime, std::string> prepare_runtime(const AppHandle& app, const fs::path& data,
                                                            const std::string& llm_model,
                                                            const std::string& whisper_model, bool notes,
                                                            const PreparationOptions& options) {
  RuntimeLocks* locks = given_or_state(options.locks, app, &AppState::runtime);
  if (!locks) return std::unexpected(not_set_up_text("prepare the local tools"));
  // The lock is held for the whole preparation, so a second call waits until the first has
  // finished, including its downloads.
  std::lock_guard<std::mutex> one_at_a_time(locks->preparing);
  return prepare_locked(app, data, llm_model, whisper_model, notes, *locks, options);
}

}  // namespace qv
