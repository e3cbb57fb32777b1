#pragma once
// The channels of a recording (microphone left, system sound right): how many there are, one of
// them written as its own mono file, and how loud a file is. Every call opens its own files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qv {

// One retained channel of a two-channel recording: its mono file, its label ("mic" for
// channel 0, "system" for channel 1) and its mean level (mean_abs_sample of the file).
struct ChannelStem {
  std::filesystem::path path;
  std::string label;
  uint32_t mean = 0;
};

// The channel count of a WAV recording. Error: "Couldn't read the recording: " + reader text.
std::expected<uint16_t, std::string> open_recording(const std::filesystem::path& path);

// Writes channel `channel` of `in` (lowered to the last channel when larger, so index 1 of a
// mono file copies it) to `out` as a mono 16-bit WAV at the input's rate, and returns the
// channel's peak |sample| with -32768 counted as 32767. `out` is created or replaced, or with
// `exclusive` must not exist yet; a symlink there is never followed.
// Errors: "Couldn't read the recording: " + reader text when `in` does not open; the bare text
// when `out` cannot be created or written; the bare reader text when a sample cannot be read,
// after which `out` is still finished, as a WAV without samples. Streams in fixed blocks.
std::expected<uint16_t, std::string> extract_channel(const std::filesystem::path& in, const std::filesystem::path& out,
                                                     uint16_t channel, bool exclusive = false);

// The mean |sample| over every sample of every channel (-32768 counts 32768), truncated; 0 for
// a file without samples and on any failure.
uint32_t mean_abs_sample(const std::filesystem::path& path);

// Puts the louder of two stems first: swaps them only when the second's mean is strictly
// greater, so equal levels keep their order. Anything but two stems is left alone.
void keep_louder_stem(std::span<ChannelStem> stems);

}  // namespace qv
