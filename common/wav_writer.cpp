#include "common/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/file_lock.h"
#include "common/io_error.h"

namespace qv {
namespace {

constexpr size_t kBufferBytes = 8192;

void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// Whole-buffer write; the count of bytes that reached the file is kept even on failure.
int write_all(int fd, const unsigned char* data, size_t size, size_t* written) {
  *written = 0;
  while (*written < size) {
    ssize_t n = ::write(fd, data + *written, size - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *written += static_cast<size_t>(n);
  }
  return 0;
}

int pwrite_all(int fd, const unsigned char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int16_t sample_to_i16(float x) {
  if (std::isnan(x)) return 0;
  float c = std::clamp(x, -1.0f, 1.0f);
  return static_cast<int16_t>(c * 32767.0f);  // conversion truncates toward zero
}

struct WavWriter::Impl {
  int fd = -1;
  std::string path;
  uint16_t channels = 1;
  WavOptions options;
  uint64_t max_data = 0;       // the limit rounded down to whole frames
  uint64_t data_bytes = 0;     // accepted, buffered or not
  uint64_t file_flushed = 0;   // bytes of the file on disk, header included
  unsigned char buffer[kBufferBytes];
  size_t used = 0;
  Clock::SteadyTime last_refresh;

  int flush() {
    size_t written = 0;
    int err = write_all(fd, buffer, used, &written);
    file_flushed += written;
    if (err != 0) {
      // Keep what did not reach the file at the front of the buffer.
      std::memmove(buffer, buffer + written, used - written);
      used -= written;
      return err;
    }
    used = 0;
    return 0;
  }

  uint64_t data_on_disk() const { return file_flushed > kWavHeaderBytes ? file_flushed - kWavHeaderBytes : 0; }

  // The sizes of `data` bytes, kept to whole frames so a reader never sees half a frame.
  int write_sizes(uint64_t data) {
    if (file_flushed < kWavHeaderBytes) return 0;  // the header itself is still in the buffer
    uint64_t block = 2ull * channels;
    data -= data % block;
    unsigned char riff[4], dsize[4];
    put_u32(riff, static_cast<uint32_t>(36 + data));
    put_u32(dsize, static_cast<uint32_t>(data));
    if (int err = pwrite_all(fd, riff, 4, 4)) return err;
    return pwrite_all(fd, dsize, 4, 40);
  }

  void close_fd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, uint16_t channels) {
  return create(path, channels, WavOptions{});
}

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, uint16_t channels,
                                                       const WavOptions& options) {
  const std::string& native = path.native();
  // The C call would stop at the NUL and write to another file.
  if (native.find('\0') != std::string::npos) return std::unexpected("file name contained an unexpected NUL byte");
  if (channels == 0) channels = 1;
  const int mode = options.exclusive ? O_EXCL : O_TRUNC;
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | mode | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  // Held until the file is closed: start-up in another Quenlivar on this data folder must not take
  // a recording still being written for one that a crash left behind.
  hold_while_writing(fd);

  unsigned char h[kWavHeaderBytes];
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 0);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, channels);
  put_u32(h + 24, options.sample_rate);
  put_u32(h + 28, options.sample_rate * 2u * channels);
  put_u16(h + 32, static_cast<uint16_t>(2 * channels));
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, 0);
  // The header goes through the buffer like the data: a full disk shows at the first flush.
  WavWriter w;
  w.impl_ = new Impl;
  w.impl_->fd = fd;
  w.impl_->path = native;
  w.impl_->channels = channels;
  w.impl_->options = options;
  uint64_t block = 2ull * channels;
  w.impl_->max_data = std::min(options.max_data_bytes, kWavMaxDataBytes) / block * block;
  w.impl_->last_refresh = options.clock->steady_now();
  std::memcpy(w.impl_->buffer, h, sizeof h);
  w.impl_->used = sizeof h;
  return w;
}

WavWriter::WavWriter(WavWriter&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    abandon();
    delete impl_;
    impl_ = std::exchange(o.impl_, nullptr);
  }
  return *this;
}

WavWriter::~WavWriter() {
  abandon();
  delete impl_;
}

std::expected<void, std::string> WavWriter::write_sample(int16_t sample) {
  if (!impl_ || impl_->fd < 0) return std::unexpected(io_error_text(EBADF));
  if (impl_->data_bytes + 2 > impl_->max_data) return std::unexpected("the WAV file has reached its 4 GiB size limit");
  if (impl_->used + 2 > kBufferBytes) {
    if (int err = impl_->flush()) return std::unexpected(io_error_text(err));
  }
  put_u16(impl_->buffer + impl_->used, static_cast<uint16_t>(sample));
  impl_->used += 2;
  impl_->data_bytes += 2;
  return {};
}

std::expected<void, std::string> WavWriter::write_samples(std::span<const int16_t> samples) {
  if (!impl_ || impl_->fd < 0) return std::unexpected(io_error_text(EBADF));
  while (!samples.empty()) {
    if (impl_->data_bytes + 2 > impl_->max_data) return std::unexpected("the WAV file has reached its 4 GiB size limit");
    if (impl_->used + 2 > kBufferBytes) {
      if (int err = impl_->flush()) return std::unexpected(io_error_text(err));
    }
    const uint64_t room = std::min<uint64_t>((kBufferBytes - impl_->used) / 2, (impl_->max_data - impl_->data_bytes) / 2);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room, samples.size()));
    unsigned char* out = impl_->buffer + impl_->used;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, samples.data(), 2 * n);
    } else {
      for (size_t i = 0; i < n; ++i) put_u16(out + 2 * i, static_cast<uint16_t>(samples[i]));
    }
    impl_->used += 2 * n;
    impl_->data_bytes += 2 * n;
    samples = samples.subspan(n);
  }
  return {};
}

std::expected<void, std::string> WavWriter::discard_samples() {
  if (!impl_ || impl_->fd < 0) return std::unexpected(io_error_text(EBADF));
  Impl& w = *impl_;
  if (w.file_flushed > kWavHeaderBytes) {
    if (::ftruncate(w.fd, static_cast<off_t>(kWavHeaderBytes)) != 0 ||
        ::lseek(w.fd, static_cast<off_t>(kWavHeaderBytes), SEEK_SET) < 0)
      return std::unexpected(io_error_text(errno));
    w.file_flushed = kWavHeaderBytes;
  }
  // What of the header has not reached the file yet stays at the front of the buffer.
  w.used = static_cast<size_t>(kWavHeaderBytes - std::min<uint64_t>(w.file_flushed, kWavHeaderBytes));
  w.data_bytes = 0;
  return {};
}

bool WavWriter::frame_fits() const {
  return impl_ && impl_->data_bytes + 2ull * impl_->channels <= impl_->max_data;
}

std::expected<void, std::string> WavWriter::refresh_if_due() {
  if (!impl_ || impl_->fd < 0) return std::unexpected(io_error_text(EBADF));
  auto now = impl_->options.clock->steady_now();
  if (now - impl_->last_refresh < impl_->options.header_refresh) return {};
  if (int err = impl_->flush()) return std::unexpected(io_error_text(err));
  if (int err = impl_->write_sizes(impl_->data_on_disk())) return std::unexpected(io_error_text(err));
  impl_->last_refresh = now;
  return {};
}

std::expected<uint64_t, std::string> WavWriter::finish() {
  if (!impl_ || impl_->fd < 0) return std::unexpected(io_error_text(EBADF));
  int err = impl_->flush();
  if (err == 0) err = impl_->write_sizes(impl_->data_bytes);
  if (err != 0) {
    abandon();
    return std::unexpected(io_error_text(err));
  }
  int fd = std::exchange(impl_->fd, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io_error_text(errno));
  // The size the file system reports for the closed file; a file that is gone counts 0 bytes.
  struct stat st {};
  if (::stat(impl_->path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

void WavWriter::abandon() {
  if (!impl_ || impl_->fd < 0) return;
  impl_->flush();
  impl_->write_sizes(impl_->data_on_disk());
  impl_->close_fd();
}

uint64_t WavWriter::data_bytes() const { return impl_ ? impl_->data_bytes : 0; }
uint16_t WavWriter::channels() const { return impl_ ? impl_->channels : 0; }

}  // namespace qv
