#pragma once
// Mixing the sources' 16 kHz queues into WAV frames: mic left, system right in stereo, their
// average as the mono value that mono files and the level meter use.
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/recorder_protocol.h"
#include "common/wav_writer.h"

namespace qv::recorder {

struct Frame {
  float mic = 0.0f;
  float system = 0.0f;
  float mono = 0.0f;
};

// One frame from the queues listed in `active` (indexes into `queues` and `kinds`), or none:
// none when no source is active, or when some active queue is empty and none holds more than
// `threshold` samples. An empty queue then adds silence to its channel and is left out of `mono`;
// with two sources of one kind the later one's sample wins its channel. Values are clamped to
// [-1, 1]; NaN stays NaN.
std::optional<Frame> next_frame(std::span<std::deque<float>> queues, std::span<const rec::Source> kinds,
                                std::span<const size_t> active, size_t threshold);

// Stereo: mic then system; mono: the mono value. Error: "Couldn't write the recording: {}".
std::expected<void, std::string> write_frame(WavWriter& wav, const Frame& frame, bool stereo);

}  // namespace qv::recorder
