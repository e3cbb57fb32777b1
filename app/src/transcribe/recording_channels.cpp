/*
 * Reads WAV recordings through WavReader in fixed blocks. open_recording reports the channel
 * count. extract_channel streams one channel into a new mono WavWriter file while tracking its
 * peak. mean_abs_sample averages the level over all samples, and keep_louder_stem orders two stems
 * by those means. Each call opens and closes its own files, with no state shared between calls.
 */
#include "transcribe/recording_channels.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/wav_reader.h"
#include "common/wav_writer.h"

namespace qv {
namespace {

constexpr const char* kCantRead = "Couldn't read the recording: ";
// One block of the reader: 64 KiB of 16-bit samples.
constexpr size_t kBlockSamples = 32 * 1024;

}  // namespace

std::expected<uint16_t, std::string> open_recording(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return std::unexpected(kCantRead + reader.error());
  return reader->header().channels;
}

std::expected<uint16_t, std::string> extract_channel(const std::filesystem::path& in, const std::filesystem::path& out,
                                                     uint16_t channel, bool exclusive) {
  auto reader = WavReader::open(in);
  if (!reader) return std::unexpected(kCantRead + reader.error());
  const uint16_t channels = reader->header().channels;
  WavOptions options;
  options.sample_rate = reader->header().sample_rate;
  options.exclusive = exclusive;
  auto writer = WavWriter::create(out, 1, options);
  if (!writer) return std::unexpected(writer.error());
  // Clamps the index to the last channel. For example, channel 1 of a mono file gives pick 0.
  const uint16_t pick = std::min<uint16_t>(channel, static_cast<uint16_t>(channels - 1));

  std::vector<int16_t> block(kBlockSamples);
  std::vector<int16_t> picked;
  picked.reserve(kBlockSamples);
  uint16_t peak = 0;
  size_t phase = 0;  // position within the frame of the next sample read
  for (;;) {
    auto got = reader->read(block);
    if (!got) {
      // A WAV without samples, as if nothing had been read; its own failure is not the news.
      (void)writer->discard_samples();
      (void)writer->finish();
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    // The first sample of the picked channel in this block, then every frame after it.
    picked.clear();
    // A block can end mid-frame, so phase carries the offset into the next block. For example,
    // with 2 channels and pick 1, a first block of 5 samples starts at 1 and leaves phase 1; the
    // next block then starts at (1+2-1)%2 = 0.
    const size_t first = (pick + channels - phase) % channels;
    for (size_t i = first; i < *got; i += channels) {
      const int16_t s = block[i];
      // Keeps the peak within 0..32767 by counting -32768 as 32767.
      peak = std::max(peak, s == INT16_MIN ? uint16_t{32767} : static_cast<uint16_t>(s < 0 ? -s : s));
      picked.push_back(s);
    }
    // Advances by the samples actually read, so the position stays right even when a block is
    // short.
    phase = (phase + *got) % channels;
    if (auto w = writer->write_samples(picked); !w) return std::unexpected(w.error());
  }
  // The peak is returned only once finish succeeds.
  if (auto f = writer->finish(); !f) return std::unexpected(f.error());
  return peak;
}

uint32_t mean_abs_sample(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return 0;
  std::vector<int16_t> block(kBlockSamples);
  uint64_t sum = 0;
  uint64_t count = 0;
  for (;;) {
    auto got = reader->read(block);
    // A read failure drops the partial sum and gives 0, the same as an empty file.
    if (!got) return 0;
    if (*got == 0) break;
    for (size_t i = 0; i < *got; ++i) {
      // Widens to int32 so that negating -32768 gives 32768 without overflow. For example, samples
      // 1 and -2 sum to 3 and give 3/2 = 1.
      const int32_t s = block[i];
      sum += static_cast<uint64_t>(s < 0 ? -s : s);
    }
    count += *got;
  }
  return count == 0 ? 0 : static_cast<uint32_t>(sum / count);
}

void keep_louder_stem(std::span<ChannelStem> stems) {
  // Swaps only on strictly greater, so equal means keep their order.
  if (stems.size() == 2 && stems[1].mean > stems[0].mean) std::swap(stems[0], stems[1]);
}

}  // namespace qv
