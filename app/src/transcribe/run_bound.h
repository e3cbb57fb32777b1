#pragma once
// How long an outside program may work on one recording before it counts as hung and is stopped:
// a fixed allowance for starting and loading its model, plus a multiple of the recording's length.
// A parameter of each run, so tests use milliseconds.
#include <chrono>
#include <filesystem>

namespace qv {

// No bound is longer: every deadline stays far inside the range of the clocks' arithmetic.
inline constexpr std::chrono::milliseconds kLongestRunBound = std::chrono::hours(24 * 365 * 100);

struct RunBound {
  std::chrono::milliseconds start_allowance{0};
  unsigned length_factor = 0;  // times the recording's length

  // The whole time allowed for a recording of `length`, at most kLongestRunBound.
  std::chrono::milliseconds for_length(std::chrono::milliseconds length) const;
};

// The length of the recording at `path`, from its WAV header. A file that does not read as a WAV
// (whisper-cli decodes other formats too) gets the length it would have at 8 kbit/s, below the
// rate of any speech codec in use, so its bound is never too short.
std::chrono::milliseconds recording_length(const std::filesystem::path& path);

}  // namespace qv
