#pragma once
// Writer of the WAV files this system records and imports: 16-bit PCM at 16000 Hz, one or two
// channels, a 44-byte header whose sizes are filled in at the end.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qv {

// clamp to [-1, 1], times 32767, truncated toward zero; NaN gives 0.
int16_t sample_to_i16(float x);

class WavWriter {
 public:
  // Creates or replaces the file and writes the header with sizes 0. Error: io_error_text.
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, uint16_t channels);
  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  ~WavWriter();

  // Buffered (8 KiB). Error: io_error_text.
  std::expected<void, std::string> write_sample(int16_t sample);
  // Flushes, fills in the sizes and closes. Returns the file's size. Error: io_error_text.
  std::expected<uint64_t, std::string> finish();

  uint64_t data_bytes() const;
  uint16_t channels() const;

 private:
  WavWriter() = default;
  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace qv
