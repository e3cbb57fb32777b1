#pragma once
// The built-in decoders (libavformat/libavcodec): decodes the first audio track of a file and
// hands it on mixed down to mono, one decoded frame at a time, so memory stays flat however long
// the file is.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace qv {

// Receives each decoded frame as mono samples at the track's declared rate (never empty).
// Returning false stops the decoding; the consumer keeps its own reason.
using MonoSink = std::function<bool(std::span<const float> mono, int declared_rate)>;

struct DecodeOptions {
  // Reads that keep failing end the decoding after this many in a row.
  int max_consecutive_errors = 32;
};

struct DecodeResult {
  int sample_rate = 0;     // the track's declared rate
  uint64_t samples = 0;    // mono samples handed to the sink
  bool stopped = false;    // the sink asked to stop
};

// Decodes the regular file open as `file` (read with pread from its start; the descriptor stays
// the caller's); `name` is the file's name, whose extension hints the container. Errors are the
// user-facing texts of the built-in road (without the FFmpeg sentence). A file whose decoding ends
// early keeps what decoded before; no samples at all is an error.
std::expected<DecodeResult, std::string> decode_to_mono(int file, const std::filesystem::path& name,
                                                        const MonoSink& sink,
                                                        const DecodeOptions& options = {});

}  // namespace qv
