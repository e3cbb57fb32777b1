#pragma once
// The Settings view's Whisper-model download: ggml-small.bin or ggml-base.bin into the data
// folder's `models`, with a `model-download` event per read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app_state.h"
#include "platform/shell.h"
#include "runtime/remote_sources.h"

namespace qv {

inline constexpr unsigned kWhisperDownloadTimeoutSecs = 1800;
inline constexpr size_t kWhisperDownloadReadSize = 65536;

// The text of a request that got no answer; the client's own error is dropped.
std::string whisper_download_error(std::string_view client_error);

// `name` is exactly "small" or "base". Always into `data_dir`/models (an extra model folder of
// QUENLIVAR_MODELS_DIR is never written). A second call for the same model with the same locks
// (null: the shell's state's) waits for the first and then downloads afresh. The model file is
// replaced only by a complete download.
std::expected<void, std::string> download_whisper_model(const AppHandle& app, const std::filesystem::path& data_dir,
                                                        const std::string& name, const RemoteSources& sources,
                                                        unsigned timeout_secs = kWhisperDownloadTimeoutSecs,
                                                        RuntimeLocks* locks = nullptr);

}  // namespace qv
