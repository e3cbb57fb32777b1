/*
 * Installs the speaker-separation tools under the data folder in a fixed order, holding one lock:
 * the segmentation model unpacked from a downloaded archive, the embedding model downloaded as is,
 * then the diarization program taken from a release listing. Each piece is fetched only when
 * missing or too small, and progress events mark the stages. The first failure returns its text
 * and stops the later stages; a final readiness check decides success.
 */
#include "runtime/speaker_tools.h"

#include <mutex>

#include "common/files.h"
#include "core/data_layout.h"
#include "core/log.h"
#include "runtime/archive.h"
#include "runtime/download.h"
#include "runtime/released_program.h"
#include "runtime/remote_sources.h"
#include "transcribe/diarization.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The first of `names` found in the extraction folder.
std::optional<fs::path> find_inside(const fs::path& folder, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto found = find_extracted_file(folder, name)) return found;
  return std::nullopt;
}

std::expected<void, std::string> fetch_segmentation(const AppHandle& app, const fs::path& data,
                                                    const RemoteSources& sources, const FileCopier& copy) {
  emit_speakers_progress(app, 5, false);
  // The archive and its extraction folder stay in the download folder; only the model file is
  // placed in the data layout.
  const fs::path archive = download_dir(data) / "pyannote-segmentation-3-0.tar.bz2";
  if (auto got = download_file(app, "speakers", segmentation_model_url(sources), archive,
                               "pyannote-segmentation-3-0.tar.bz2");
      !got)
    return got;
  const fs::path folder = download_dir(data) / "pyannote-segmentation";
  if (auto unpacked = unpack_fresh(archive, folder); !unpacked) return unpacked;
  // Names are tried in the given order, so the int8 model wins over the full one when both are
  // present.
  auto model = find_inside(folder, {"model.int8.onnx", "model.onnx"});
  if (!model) return std::unexpected(std::string("The speaker segmentation archive did not contain an ONNX model."));
  // Through a temporary name: a short copy must not pass the size test as a whole model.
  if (auto placed = copy(*model, segmentation_model_path(data)); !placed)
    return std::unexpected("Couldn't store the speaker segmentation model: " + placed.error());
  return {};
}

}  // namespace

fs::path speaker_program_dir(const fs::path& data) { return diarize_dir(data); }

void emit_speakers_progress(const AppHandle& app, uint32_t pct, bool done) {
  emit_model_download(app, "speakers", pct, done);
}

std::expected<void, std::string> copy_speaker_program(const fs::path& program, const fs::path& dest,
                                                      const fs::path& root, const FileCopier& copy) {
  const fs::path folder = program.parent_path();
  if (folder.empty()) return std::unexpected(std::string("The speaker program has no folder."));
  // Files are copied flat into dest, limited to what lies under root. The program's file name goes
  // into the rules, and the program itself is copied separately at the end.
  const FlatCopy rules{root, program.filename().string(), copy};
  if (auto copied = copy_dir_all(folder, dest, rules); !copied) return copied;
  std::error_code ec;
  // A lib folder beside the program's folder is copied into the same flat destination. If it is
  // absent, or the check reports an error, it is just skipped.
  if (folder.has_parent_path() && fs::is_directory(folder.parent_path() / "lib", ec))
    if (auto copied = copy_dir_all(folder.parent_path() / "lib", dest, rules); !copied) return copied;
  // Last: once it is there, the tools count as installed.
  return copy(program, dest / program.filename());
}

std::expected<void, std::string> install_speaker_program(const AppHandle& app, const fs::path& data,
                                                         const SpeakerToolsOptions& o) {
  // A program that is already found, including one named by the environment, means nothing to
  // install and no progress event.
  if (find_diarize_program(data, o.env)) return {};
  emit_speakers_progress(app, 60, false);

  const RemoteSources sources = remote_sources(o.env);
  const std::string& ending = sources.speaker_asset_ending;
  const fs::path folder = download_dir(data) / "sherpa-diarize";
  // An asset counts when its name ends with the remote sources' speaker asset ending, and that
  // ending is passed on too. The second group holds the text for each kind of failure.
  auto program = fetch_released_program(
      app, data,
      {speaker_releases_url(sources), [&](std::string_view name) { return name.ends_with(ending); }, "speakers",
       ending, download_dir(data) / "sherpa-diarize.tar.bz2", folder, kDiarizeProgramName},
      {"Couldn't look up the speaker tools: ", "Speaker-tool releases were refused (", ").",
       "No speaker-tool build is published for this PC.",
       "The speaker archive did not contain the diarization program."});
  if (!program) return std::unexpected(program.error());
  if (auto made = create_folder(speaker_program_dir(data)); !made) return made;
  return copy_speaker_program(*program, speaker_program_dir(data), folder, o.copy);
}

std::expected<void, std::string> ensure_speaker_tools(const AppHandle& app, const fs::path& data,
                                                      const SpeakerToolsOptions& o) {
  // Without given locks the application's state supplies them; with neither, the run fails before
  // touching anything.
  RuntimeLocks* locks = given_or_state(o.locks, app, &AppState::runtime);
  if (!locks) return std::unexpected(not_set_up_text("install the speaker tools"));
  // Held for the whole run, so a second caller waits and then finds the tools ready at the check
  // below.
  std::lock_guard<std::mutex> one_at_a_time(locks->installing);

  if (speakers_ready(data, o.env)) {
    emit_speakers_progress(app, 100, true);
    return {};
  }
  if (auto made = create_folder(segmentation_model_path(data).parent_path()); !made) return made;
  if (auto made = create_folder(speaker_program_dir(data)); !made) return made;

  const RemoteSources sources = remote_sources(o.env);
  // A model at or below its size limit (400000 bytes for segmentation) counts as missing and is
  // downloaded again.
  if (!is_file_larger_than(segmentation_model_path(data), kSegmentationKeepAbove))
    if (auto got = fetch_segmentation(app, data, sources, o.copy); !got) return got;
  if (!is_file_larger_than(embedding_model_path(data), kEmbeddingKeepAbove)) {
    emit_speakers_progress(app, 35, false);
    if (auto got = download_file(app, "speakers", embedding_model_url(sources), embedding_model_path(data),
                                 "embedding.onnx");
        !got)
      return got;
  }
  if (auto installed = install_speaker_program(app, data, o); !installed) return installed;
  // Downloads can succeed and still leave the tools incomplete, so readiness is checked again
  // before reporting 100 percent.
  if (!speakers_ready(data, o.env))
    return std::unexpected(std::string("Speaker tools downloaded but are not ready. Try again from Settings."));
  emit_speakers_progress(app, 100, true);
  return {};
}

std::expected<void, std::string> ensure_speakers(const AppHandle& app, const fs::path& data,
                                                 const SpeakerToolsOptions& options) {
  // Logged before the lock is taken, so a request that waits behind another install is still
  // recorded.
  append_log(data, "Speaker tools requested from Settings.");
  return ensure_speaker_tools(app, data, options);
}

}  // namespace qv
