#pragma once
// Reads the header of a WAV file by walking its RIFF chunks: other writers put LIST, fact or
// padding chunks before "data", so a fixed 44-byte layout cannot be assumed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qv {

enum class WavSampleFormat { Int, Float };

struct WavHeader {
  WavSampleFormat format = WavSampleFormat::Int;  // WAVE_FORMAT_EXTENSIBLE resolved to its sub-format
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  // Samples in the data chunk, every channel counted: its length over the bytes per sample.
  uint64_t samples = 0;
};

// Error: the operating system's text for a failed read, or a short description of what is wrong.
std::expected<WavHeader, std::string> read_wav_header(const std::filesystem::path& path);

}  // namespace qv
