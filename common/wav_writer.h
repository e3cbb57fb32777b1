#pragma once
// The one WAV writer: 16-bit PCM, one or two channels, a 44-byte header whose sizes are filled in
// at the end, an 8 KiB write buffer. Recordings and imports are written at 16000 Hz; a channel
// taken out of a recording keeps that recording's rate.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "common/clock.h"
#include "common/recording_format.h"

namespace qv {

// clamp to [-1, 1], times 32767, truncated toward zero; NaN gives 0.
int16_t sample_to_i16(float x);

// The RIFF size field (36 + data) is 32 bits wide.
inline constexpr uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

struct WavOptions {
  // Data beyond this is refused (rounded down to a whole frame). Tests inject a small limit.
  uint64_t max_data_bytes = kWavMaxDataBytes;
  // How often refresh_if_due() brings the header sizes up to date while recording, so a killed
  // recorder leaves a readable file.
  std::chrono::milliseconds header_refresh{1000};
  // Where that interval is measured.
  Clock* clock = &real_clock();
  // The rate the header gives. 0 is written as it is: nothing divides by it.
  uint32_t sample_rate = kRecordingSampleRate;
  // Fail when the file exists instead of replacing it. A symlink at the path is never followed
  // either way, since outputs may lie in the shared temporary folder.
  bool exclusive = false;
};

class WavWriter {
 public:
  // Creates or replaces the file (see WavOptions::exclusive) and writes the header with sizes 0.
  // The file is held (hold_while_writing) until finish() or abandon() closes it. Error: io_error_text.
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, uint16_t channels);
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, uint16_t channels,
                                                     const WavOptions& options);
  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  // An unfinished writer is abandoned (see abandon()).
  ~WavWriter();

  // Buffered (8 KiB). Error: io_error_text, or the size-limit text when the data is full.
  std::expected<void, std::string> write_sample(int16_t sample);
  // The same for many samples at once.
  std::expected<void, std::string> write_samples(std::span<const int16_t> samples);
  // Forgets every sample written so far, the file cut back to its header; a following finish()
  // leaves a WAV without samples. Error: io_error_text.
  std::expected<void, std::string> discard_samples();
  // Flushes, fills in the sizes and closes. Returns the file's size as the file system reports
  // it after closing, 0 when it cannot be read. Error: io_error_text.
  std::expected<uint64_t, std::string> finish();

  // Whether one more whole frame fits under the size limit.
  bool frame_fits() const;
  // When the refresh interval has passed: flush the buffer and write the current sizes into the
  // header. The finished file is the same byte for byte. Error: io_error_text.
  std::expected<void, std::string> refresh_if_due();
  // After a failure: flush what still can be, write the sizes of the data on disk, close; every
  // error is ignored.
  void abandon();

  uint64_t data_bytes() const;
  uint16_t channels() const;

 private:
  WavWriter() = default;
  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace qv
