#pragma once
// The Whisper model files, ggml-small.bin and ggml-base.bin in the data folder's `models`, and the
// Settings view's download of one, with a `model-download` event per read. The preparation
// downloads them too: both roads take the model's one lock and write its one unfinished file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "platform/shell.h"
#include "runtime/remote_sources.h"

namespace qv {

inline constexpr unsigned kWhisperDownloadTimeoutSecs = 1800;
inline constexpr size_t kWhisperDownloadReadSize = 65536;
// A Whisper model file at most this large counts as missing.
inline constexpr uint64_t kWhisperModelKeepAbove = 1000000;

// The text of a request that got no answer; the client's own error is dropped.
std::string whisper_download_error(std::string_view client_error);

// "ggml-small.bin" for "small", "ggml-base.bin" for "base" (exact); nothing for any other name.
std::optional<std::string> whisper_model_file(std::string_view name);

// Under the lock of Whisper model `name` in `locks`: `in_place` when `model` is already larger than
// kWhisperModelKeepAbove, else `fetch`. A caller that waited for another download of the same model,
// from either road, thereby takes its result instead of fetching the model again.
using ModelFetch = std::function<std::expected<void, std::string>()>;
std::expected<void, std::string> fetch_whisper_model_once(RuntimeLocks& locks, std::string_view name,
                                                          const std::filesystem::path& model,
                                                          const std::function<void()>& in_place,
                                                          const ModelFetch& fetch);

// `name` is exactly "small" or "base". Always into `data_dir`/models (an extra model folder of
// QUENLIVAR_MODELS_DIR is never written), through the unfinished file the preparation uses too
// (ggml-small.partial). One download of a model at a time per set of locks (null: the shell's
// state's); a model already in place is not fetched again. The model file is replaced only by a
// complete download.
std::expected<void, std::string> download_whisper_model(const AppHandle& app, const std::filesystem::path& data_dir,
                                                        const std::string& name, const RemoteSources& sources,
                                                        unsigned timeout_secs = kWhisperDownloadTimeoutSecs,
                                                        RuntimeLocks* locks = nullptr);

}  // namespace qv
