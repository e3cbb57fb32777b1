#pragma once
// The one WAV reader: walks the RIFF chunks (other writers put LIST, fact or padding chunks
// before "data", so a fixed 44-byte layout cannot be assumed), validates the format chunk, and
// streams the samples as 16-bit values in fixed blocks, never sizing a buffer from the header.
//
// Error texts: "Ill-formed WAVE file: " and a description for a malformed header, "Failed to
// read enough bytes." when the file ends before what it announces, "The sample has more bits
// than the destination type." for integer samples wider than 16 bits, "The sample format
// differs from the destination format." for floating-point samples, "The wave format of the
// file is not supported." for other formats, otherwise io_error_text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/files.h"

namespace qv {

enum class WavSampleFormat { Int, Float };

struct WavHeader {
  WavSampleFormat format = WavSampleFormat::Int;  // WAVE_FORMAT_EXTENSIBLE resolved to its sub-format
  uint16_t channels = 0;
  uint32_t sample_rate = 0;                       // may be 0: nothing divides by it
  uint16_t bits_per_sample = 0;                   // the valid bits of an extensible header
  uint16_t bytes_per_sample = 0;                  // the container: block align over channels
  uint32_t data_bytes = 0;                        // the data chunk's length as the header gives it
  // Samples in the data chunk, every channel counted, as far as the file really holds them: a
  // file cut short counts what is there.
  uint64_t samples = 0;

  // How long the whole frames play; 0 without channels or a rate.
  uint64_t duration_ms() const {
    if (channels == 0 || sample_rate == 0) return 0;
    return samples / channels * 1000 / sample_rate;
  }
};

class WavReader {
 public:
  // Opens a regular file and reads its header; the samples come next.
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path);
  // The same on a regular file already open; it is read with pread, so its offset stays as it is.
  static std::expected<WavReader, std::string> open(UniqueFd file);

  const WavHeader& header() const { return header_; }

  // The next samples, every channel interleaved as in the file, at most out.size() and at most
  // one block (64 KiB of file data) per call; 0 once the data chunk is read. An 8-bit sample is
  // its byte minus 128, not scaled.
  std::expected<size_t, std::string> read(std::span<int16_t> out);

 private:
  WavReader() = default;
  UniqueFd fd_;
  WavHeader header_;
  uint64_t offset_ = 0;     // file offset of the next sample
  uint64_t remaining_ = 0;  // bytes of the data chunk not yet read
  std::unique_ptr<uint8_t[]> block_;
};

// The header alone, the file closed again.
std::expected<WavHeader, std::string> read_wav_header(const std::filesystem::path& path);
// The header of a regular file already open (read through a copy of the descriptor).
std::expected<WavHeader, std::string> read_wav_header(const UniqueFd& file);

}  // namespace qv
