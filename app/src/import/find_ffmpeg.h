#pragma once
// Where the optional FFmpeg program lies.
#include <filesystem>
#include <optional>

namespace qv {

// QUENLIVAR_FFMPEG when it names an existing regular file, else "ffmpeg" on PATH, else nothing.
std::optional<std::filesystem::path> find_ffmpeg();

}  // namespace qv
