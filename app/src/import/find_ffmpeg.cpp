/*
 * Locates the FFmpeg program: QUENLIVAR_FFMPEG when it is a regular file, otherwise a PATH search
 * for ffmpeg.
 */
#include "import/find_ffmpeg.h"

#include <system_error>

#include "common/env.h"
#include "platform/process.h"

namespace qv {

std::optional<std::filesystem::path> find_ffmpeg() {
  if (auto configured = env_text("QUENLIVAR_FFMPEG")) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*configured, ec)) return std::filesystem::path(*configured);
  }
  return find_in_path("ffmpeg");
}

}  // namespace qv
