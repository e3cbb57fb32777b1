#include "common/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/files.h"
#include "common/io_error.h"

namespace qv {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE share these twelve bytes after the format tag.
constexpr std::array<uint8_t, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// A damaged file may hold millions of tiny chunks; real files have a handful before "data".
constexpr int kMaxChunks = 4096;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes at offset; false at a short read (end of file), the error text on failure.
std::expected<bool, std::string> read_at(int fd, uint64_t offset, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (r == 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

struct Fmt {
  WavSampleFormat format;
  uint16_t channels;
  uint32_t sample_rate;
  uint16_t block_align;
  uint16_t bits_per_sample;
};

std::expected<Fmt, std::string> parse_fmt(const uint8_t* p, uint32_t size) {
  if (size < 16) return std::unexpected("the fmt chunk is too short");
  uint16_t tag = le16(p);
  Fmt f{WavSampleFormat::Int, le16(p + 2), le32(p + 4), le16(p + 12), le16(p + 14)};
  if (tag == kFormatExtensible) {
    if (size < 40 || le16(p + 16) < 22) return std::unexpected("the extensible fmt chunk is too short");
    if (!std::equal(kGuidTail.begin(), kGuidTail.end(), p + 26))
      return std::unexpected("unsupported sample format");
    tag = le16(p + 24);
  }
  if (tag == kFormatPcm) {
    f.format = WavSampleFormat::Int;
  } else if (tag == kFormatFloat) {
    f.format = WavSampleFormat::Float;
  } else {
    return std::unexpected("unsupported format tag " + std::to_string(tag));
  }
  if (f.channels == 0) return std::unexpected("the fmt chunk gives no channels");
  if (f.sample_rate == 0) return std::unexpected("the fmt chunk gives no sample rate");
  if (f.bits_per_sample == 0 || f.block_align == 0 || f.block_align % f.channels != 0 ||
      (f.bits_per_sample + 7u) / 8u > f.block_align / f.channels)
    return std::unexpected("the fmt chunk's sample size is inconsistent");
  return f;
}

}  // namespace

std::expected<WavHeader, std::string> read_wav_header(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(io_error_text(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  uint8_t head[12];
  auto r = read_at(file.get(), 0, head, sizeof head);
  if (!r) return std::unexpected(r.error());
  if (!*r || std::memcmp(head, "RIFF", 4) != 0) return std::unexpected("no RIFF header");
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return std::unexpected("not a WAVE file");

  std::optional<Fmt> fmt;
  uint64_t offset = 12;
  for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
    uint8_t ch[8];
    r = read_at(file.get(), offset, ch, sizeof ch);
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    const uint32_t size = le32(ch + 4);
    offset += 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      // Only the first 40 bytes matter; longer fmt chunks carry codec extras.
      uint8_t body[40] = {};
      const uint32_t n = std::min<uint32_t>(size, sizeof body);
      r = read_at(file.get(), offset, body, n);
      if (!r) return std::unexpected(r.error());
      if (!*r) return std::unexpected("the fmt chunk is cut short");
      auto parsed = parse_fmt(body, size);
      if (!parsed) return std::unexpected(parsed.error());
      fmt = *parsed;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!fmt) return std::unexpected("no fmt chunk before the data");
      // A file cut short holds fewer samples than its header promises: count what is there.
      const uint64_t available = file_size > offset ? file_size - offset : 0;
      const uint64_t bytes = std::min<uint64_t>(size, available);
      WavHeader h;
      h.format = fmt->format;
      h.channels = fmt->channels;
      h.sample_rate = fmt->sample_rate;
      h.bits_per_sample = fmt->bits_per_sample;
      h.samples = bytes / (fmt->block_align / fmt->channels);
      return h;
    }
    // Chunks are padded to an even length.
    offset += static_cast<uint64_t>(size) + (size & 1u);
    if (offset >= file_size) break;
  }
  return std::unexpected("no data chunk");
}

}  // namespace qv
