/*
 * Walks a WAVE file's RIFF chunks from offset 12 and keeps the last "fmt " chunk, parsed by
 * parse_fmt. It stops at "data" and hands the descriptor, the data offset and the announced data
 * length to a WavReader. read then streams integer samples with pread in blocks of at most 64 KiB,
 * advancing the reader's own offset_ and remaining_ rather than the descriptor's offset. Every
 * read goes through read_exact, so a file that ends early fails with the short-read text instead
 * of giving partial data.
 */
#include "common/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/io_error.h"

namespace qv {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE share these bytes after the format tag.
constexpr std::array<uint8_t, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// A damaged file may hold millions of tiny chunks; real files have a handful before "data".
constexpr int kMaxChunks = 4096;
// The most file data that one read call moves, and also the size of the conversion block.
constexpr size_t kBlockBytes = 64 * 1024;

constexpr const char* kShortRead = "Failed to read enough bytes.";
constexpr const char* kTooWide = "The sample has more bits than the destination type.";
constexpr const char* kFloat = "The sample format differs from the destination format.";
constexpr const char* kUnsupported = "The wave format of the file is not supported.";

std::string ill_formed(const char* what) { return std::string("Ill-formed WAVE file: ") + what; }

// RIFF stores integers little-endian; these functions assemble them byte by byte, so the host's
// byte order does not matter.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads up to n bytes at offset; returns how many were there before the end of the file.
std::expected<size_t, std::string> read_some(int fd, uint64_t offset, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    // A pread result of 0 means end of file, so the short count goes back to the caller instead of
    // looping forever.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Exactly n bytes, or "Failed to read enough bytes.".
std::expected<void, std::string> read_exact(int fd, uint64_t offset, uint8_t* buf, size_t n) {
  auto got = read_some(fd, offset, buf, n);
  if (!got) return std::unexpected(got.error());
  if (*got < n) return std::unexpected(kShortRead);
  return {};
}

// The format chunk of `size` bytes, of which `p` holds the first min(size, 40).
std::expected<WavHeader, std::string> parse_fmt(const uint8_t* p, uint32_t size) {
  WavHeader h;
  uint16_t tag = le16(p);
  h.channels = le16(p + 2);
  h.sample_rate = le32(p + 4);
  const uint32_t byte_rate = le32(p + 8);
  const uint16_t block_align = le16(p + 12);
  h.bits_per_sample = le16(p + 14);

  if (h.channels == 0) return std::unexpected(ill_formed("file contains zero channels"));
  // The container width comes from block align: 4 bytes over 2 channels gives 2 bytes per sample.
  h.bytes_per_sample = static_cast<uint16_t>(block_align / h.channels);
  if (h.bits_per_sample > 8u * h.bytes_per_sample) return std::unexpected(ill_formed("sample bits exceeds size of sample"));
  // The byte rate must equal block align times rate, e.g. 4 × 44100 = 176400. The product is taken
  // in 64 bits so it cannot wrap.
  if (static_cast<uint64_t>(block_align) * h.sample_rate != byte_rate)
    return std::unexpected(ill_formed("inconsistent fmt chunk"));
  if (h.bits_per_sample % 8 != 0) return std::unexpected(ill_formed("bits per sample is not a multiple of 8"));
  if (h.bits_per_sample == 0) return std::unexpected(ill_formed("bits per sample is 0"));

  if (tag == kFormatPcm) {
    if (size == 18 || size == 40) {
      // WAVEFORMATEX: 24 bits do occur in the wild and stay readable as a header.
      if (h.bits_per_sample != 8 && h.bits_per_sample != 16 && h.bits_per_sample != 24)
        return std::unexpected(ill_formed("bits per sample is not 8 or 16"));
    } else if (size != 16) {
      return std::unexpected(ill_formed("unexpected fmt chunk size"));
    }
    h.format = WavSampleFormat::Int;
  } else if (tag == kFormatFloat) {
    if (size == 18) {
      // Offset 16 holds the extra-size field, which must be 0 in an 18-byte float chunk.
      if (le16(p + 16) != 0) return std::unexpected(ill_formed("unexpected WAVEFORMATEX size"));
    } else if (size != 16) {
      return std::unexpected(ill_formed("unexpected fmt chunk size"));
    }
    h.format = WavSampleFormat::Float;
  } else if (tag == kFormatExtensible) {
    if (size < 40) return std::unexpected(ill_formed("unexpected fmt chunk size"));
    // The extensible form carries 22 extra bytes: the valid bits at 18, the sub-format tag at 24,
    // and the rest of its GUID from 26.
    if (le16(p + 16) != 22) return std::unexpected(ill_formed("unexpected WAVEFORMATEXTENSIBLE size"));
    // The valid bits later replace bits_per_sample, which read() then tests against the container
    // width.
    const uint16_t valid_bits = le16(p + 18);
    if (!std::equal(kGuidTail.begin(), kGuidTail.end(), p + 26)) return std::unexpected(kUnsupported);
    const uint16_t sub = le16(p + 24);
    if (sub == kFormatPcm) {
      h.format = WavSampleFormat::Int;
    } else if (sub == kFormatFloat) {
      h.format = WavSampleFormat::Float;
    } else {
      return std::unexpected(kUnsupported);
    }
    // A zero is plainly wrong; the container's bits stand then.
    if (valid_bits > 0) h.bits_per_sample = valid_bits;
  } else {
    return std::unexpected(kUnsupported);
  }
  return h;
}

}  // namespace

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  // A FIFO planted under the name cannot hang the open.
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  return open(std::move(*file));
}

std::expected<WavReader, std::string> WavReader::open(UniqueFd file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  uint8_t head[12];
  // The first four bytes are checked before the rest, so a short file that is not RIFF at all
  // reports the missing tag rather than a short read.
  if (auto r = read_exact(file.get(), 0, head, 4); !r) return std::unexpected(r.error());
  if (std::memcmp(head, "RIFF", 4) != 0) return std::unexpected(ill_formed("no RIFF tag found"));
  if (auto r = read_exact(file.get(), 4, head + 4, 8); !r) return std::unexpected(r.error());
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return std::unexpected(ill_formed("no WAVE tag found"));

  std::optional<WavHeader> fmt;
  uint64_t offset = 12;
  for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
    uint8_t ch[8];
    if (auto r = read_exact(file.get(), offset, ch, sizeof ch); !r) return std::unexpected(r.error());
    const uint32_t size = le32(ch + 4);
    offset += 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(ill_formed("invalid fmt chunk size"));
      // The first 40 bytes hold all that is read; longer chunks carry codec extras.
      uint8_t body[40] = {};
      if (auto r = read_exact(file.get(), offset, body, std::min<uint32_t>(size, sizeof body)); !r)
        return std::unexpected(r.error());
      auto parsed = parse_fmt(body, size);
      if (!parsed) return std::unexpected(parsed.error());
      // A later fmt chunk replaces an earlier one; only the one in force when data arrives is
      // used.
      fmt = *parsed;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!fmt) return std::unexpected(ill_formed("missing fmt chunk"));
      WavReader reader;
      reader.header_ = *fmt;
      // parse_fmt ensures at least one channel and one byte per sample, so the frame-size divisor
      // below is never 0. With 2-byte stereo samples, a 10-byte chunk fails because 10 % 4 = 2.
      WavHeader& h = reader.header_;
      // Only whole frames: a two-channel file must not end in half a frame.
      if (size % (static_cast<uint32_t>(h.bytes_per_sample) * h.channels) != 0)
        return std::unexpected(ill_formed("data chunk length is not a multiple of sample size"));
      h.data_bytes = size;
      // samples counts only the bytes the file holds: a 1000-byte chunk at offset 44 in a 500-byte
      // file gives 456 bytes, or 228 two-byte samples. remaining_ keeps the announced 1000, so
      // reading past the real end fails with the short-read text.
      const uint64_t present = std::min<uint64_t>(size, file_size > offset ? file_size - offset : 0);
      h.samples = present / h.bytes_per_sample;
      reader.fd_ = std::move(file);
      reader.offset_ = offset;
      reader.remaining_ = size;
      return reader;
    }
    // Chunks are padded to an even length.
    offset += static_cast<uint64_t>(size) + (size & 1u);
  }
  // After kMaxChunks headers without a data chunk the walk ends, which bounds the work done on a
  // damaged file.
  return std::unexpected(kUnsupported);
}

std::expected<size_t, std::string> WavReader::read(std::span<int16_t> out) {
  if (remaining_ == 0 || out.empty()) return 0;
  const WavHeader& h = header_;
  if (h.format == WavSampleFormat::Float) return std::unexpected(kFloat);
  const bool eight = h.bytes_per_sample == 1 && h.bits_per_sample == 8;
  const bool sixteen = h.bytes_per_sample == 2 && h.bits_per_sample == 16;
  // Only 8 bits in one byte or 16 bits in two can be read. 24-bit samples give the too-wide text,
  // and 8 bits in a two-byte container give the unsupported one.
  if (!eight && !sixteen) return std::unexpected(h.bits_per_sample > 16 ? kTooWide : kUnsupported);

  const size_t width = eight ? 1 : 2;
  // Capped by what is left, by one block and by the room in out: with 16-bit samples and an out of
  // 100000, 65536 bytes give n = 32768. Every term is even for 16 bits, so no half sample is read.
  const size_t bytes = std::min<uint64_t>({remaining_, kBlockBytes, out.size() * width});
  const size_t n = bytes / width;
  if (!eight && std::endian::native == std::endian::little) {
    // The file's bytes are already the samples.
    if (auto r = read_exact(fd_.get(), offset_, reinterpret_cast<uint8_t*>(out.data()), bytes); !r)
      return std::unexpected(r.error());
  } else {
    if (!block_) block_ = std::make_unique<uint8_t[]>(kBlockBytes);
    if (auto r = read_exact(fd_.get(), offset_, block_.get(), bytes); !r) return std::unexpected(r.error());
    const uint8_t* b = block_.get();
    if (eight) {
      // 8-bit WAV samples are unsigned: 0 becomes -128, 128 becomes 0, and 255 becomes 127.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(static_cast<int>(b[i]) - 128);
    } else {
      // The unsigned little-endian value cast to int16_t yields the two's-complement sample.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(le16(b + 2 * i));
    }
  }
  // The position advances only after a successful read, so a failed call leaves offset_ and
  // remaining_ as they were.
  offset_ += bytes;
  remaining_ -= bytes;
  return n;
}

std::expected<WavHeader, std::string> read_wav_header(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  return reader->header();
}

std::expected<WavHeader, std::string> read_wav_header(const UniqueFd& file) {
  // The reader owns and closes the duplicate, which leaves the caller's descriptor open, and pread
  // leaves the shared file offset where it was.
  UniqueFd copy(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(io_error_text(errno));
  auto reader = WavReader::open(std::move(copy));
  if (!reader) return std::unexpected(reader.error());
  return reader->header();
}

}  // namespace qv
