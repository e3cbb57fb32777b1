/*
 * Computes how long an outside program may work on a recording. for_length clamps its inputs and
 * caps the product before it could overflow. recording_length takes the length from the WAV
 * header, else from the file size.
 */
#include "transcribe/run_bound.h"

#include <algorithm>
#include <system_error>

#include "common/wav_reader.h"

namespace qv {

namespace {

constexpr uint64_t kLowestBytesPerSecond = 1000;  // 8 kbit/s

}  // namespace

std::chrono::milliseconds RunBound::for_length(std::chrono::milliseconds length) const {
  using std::chrono::milliseconds;
  const milliseconds len = std::clamp(length, milliseconds::zero(), kLongestRunBound);
  const milliseconds start = std::clamp(start_allowance, milliseconds::zero(), kLongestRunBound);
  // Multiplies only when the product stays within the bound. For example, length 600000 ms with
  // factor 3 gives 1800000, and a factor of 0 gives 0.
  const milliseconds scaled = length_factor != 0 && len > kLongestRunBound / length_factor ? kLongestRunBound
                                                                                            : len * length_factor;
  // The cap on scaled keeps scaled plus start at or below kLongestRunBound.
  return std::min(scaled, kLongestRunBound - start) + start;
}

std::chrono::milliseconds recording_length(const std::filesystem::path& path) {
  if (auto header = read_wav_header(path); header && header->channels != 0 && header->sample_rate != 0)
    return std::chrono::milliseconds(header->duration_ms());
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  // At 1000 bytes per second each byte counts one millisecond. A size that can't be read gives 0.
  return std::chrono::milliseconds(ec ? 0 : bytes / (kLowestBytesPerSecond / 1000));
}

}  // namespace qv
