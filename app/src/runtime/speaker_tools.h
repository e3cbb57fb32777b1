#pragma once
// Brings the speaker-separation tools onto this computer when they are missing: the segmentation
// model (out of a published archive), the embedding model (one published file) and the offline
// speaker-diarization program (out of the first of the latest releases that publishes a build for
// this platform, with the other files of its folder and of a "lib" folder beside it). Progress
// goes to the page as `model-download` {"speakers", pct, done}.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "app_state.h"
#include "common/env.h"
#include "platform/shell.h"
#include "runtime/program_files.h"

namespace qv {

// A model at most this large is fetched again.
inline constexpr uint64_t kSegmentationKeepAbove = 400000;
inline constexpr uint64_t kEmbeddingKeepAbove = 8000000;

struct SpeakerToolsOptions {
  EnvReader env = env_text;  // QUENLIVAR_DIARIZE_BIN and the download hosts
  FileCopier copy = place_file;
  RuntimeLocks* locks = nullptr;  // ensure_speaker_tools' one run at a time; null: the shell's state's
};

// {data}/bin/diarize.
std::filesystem::path speaker_program_dir(const std::filesystem::path& data);

// One `model-download` {"name": "speakers", "pct", "done"}; a failed emission is ignored.
void emit_speakers_progress(const AppHandle& app, uint32_t pct, bool done);

// The program's folder, then the "lib" folder beside it, copied flat into `dest` (only what lies
// inside `root`, the extraction folder), the program file last. "The speaker program has no
// folder." for a path without one; otherwise the file system's own text.
std::expected<void, std::string> copy_speaker_program(const std::filesystem::path& program,
                                                      const std::filesystem::path& dest,
                                                      const std::filesystem::path& root,
                                                      const FileCopier& copy = place_file);

// Nothing when a program is found (QUENLIVAR_DIARIZE_BIN included); otherwise the listing, the
// download (checked against the listed digest when there is one), the extraction and the copy.
std::expected<void, std::string> install_speaker_program(const AppHandle& app, const std::filesystem::path& data,
                                                         const SpeakerToolsOptions& options = {});

// The whole installation. One run at a time per set of locks: a second caller (the Settings view
// while a transcription installs) waits and then finds the tools in place.
std::expected<void, std::string> ensure_speaker_tools(const AppHandle& app, const std::filesystem::path& data,
                                                      const SpeakerToolsOptions& options = {});

// The page command: logs "Speaker tools requested from Settings." first, then ensure_speaker_tools.
std::expected<void, std::string> ensure_speakers(const AppHandle& app, const std::filesystem::path& data,
                                                 const SpeakerToolsOptions& options = {});

}  // namespace qv
