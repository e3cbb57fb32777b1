#pragma once
// Turns an audio file the user picked into the recording format of this system: a WAV of 16-bit
// PCM, one channel, 16000 Hz. Three roads, tried in order: a plain copy of a file that already is
// such a WAV, the FFmpeg program when it is on this PC, and the built-in decoders.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/files.h"
#include "import/find_ffmpeg.h"

namespace qv {

// True when the file name ends in one of the accepted audio extensions (any ASCII letter case).
bool has_audio_extension(const std::filesystem::path& src);

struct ConvertOptions {
  // Asked before the FFmpeg road and again to word a built-in failure.
  std::function<std::optional<std::filesystem::path>()> find_ffmpeg = qv::find_ffmpeg;
};

// The file to convert, opened once (open_regular_file). Every road reads this descriptor and none
// opens the name again, so a name swapped for a FIFO or another file meanwhile can neither make a
// road wait for ever nor have it read something else.
struct AudioSource {
  std::filesystem::path name;  // as picked: its extension is checked and hints the container
  UniqueFd file;
};

// Writes `dst` (created or replaced) and returns its length in whole milliseconds, rounded down.
// The error is the user-facing text. After a failure `dst` may exist, empty or partly written.
std::expected<uint64_t, std::string> convert_audio_file(const AudioSource& src, const std::filesystem::path& dst,
                                                        const ConvertOptions& options = {});
// The same for a file by name, opened once after its extension passed.
std::expected<uint64_t, std::string> convert_audio_file(const std::filesystem::path& src,
                                                        const std::filesystem::path& dst,
                                                        const ConvertOptions& options = {});

}  // namespace qv
