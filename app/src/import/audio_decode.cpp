#include "import/audio_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "common/io_error.h"

namespace qv {
namespace {

constexpr const char* kCannotDecode =
    "Quenlivar couldn't decode that audio. WAV, MP3, M4A, AAC, OGG, and FLAC work without extra software.";
constexpr const char* kNoTrack = "That file has no audio track.";
constexpr const char* kNoRate = "That audio file doesn't include a sample rate.";
constexpr const char* kNoDecoder = "Quenlivar doesn't include a decoder for that audio codec.";
constexpr const char* kNoSamples = "That audio file didn't contain any samples.";

// Containers the accepted extensions can hold. Playlists, concat lists and the like are refused:
// they would make a picked file open other files or addresses.
constexpr const char* kContainers = "wav,mp3,aac,mov,ogg,matroska,flac,mpeg,mpegts";

constexpr int kIoBufferSize = 64 * 1024;

// The source is read through the descriptor opened once for the whole import, so its name is
// never taken as a URL or protocol, nor opened again. pread keeps our own position: the
// descriptor's offset is never moved.
struct Source {
  int fd = -1;
  int64_t size = 0;
  int64_t pos = 0;
};

int read_source(void* opaque, uint8_t* buf, int n) {
  auto* s = static_cast<Source*>(opaque);
  for (;;) {
    ssize_t r = ::pread(s->fd, buf, static_cast<size_t>(n), static_cast<off_t>(s->pos));
    if (r > 0) {
      s->pos += r;
      return static_cast<int>(r);
    }
    if (r == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_source(void* opaque, int64_t offset, int whence) {
  auto* s = static_cast<Source*>(opaque);
  if (whence & AVSEEK_SIZE) return s->size;
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = s->pos; break;
    case SEEK_END: base = s->size; break;
    default: return AVERROR(EINVAL);
  }
  if (base + offset < 0) return AVERROR(EINVAL);
  s->pos = base + offset;
  return s->pos;
}

// No demuxer may open a second file on its own.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct DictFree {
  AVDictionary* d = nullptr;
  ~DictFree() { av_dict_free(&d); }
};

// The decoders' standard conversion to floats in -1..1.
inline float to_float(uint8_t x) { return (static_cast<float>(x) - 128.0f) / 128.0f; }
inline float to_float(int16_t x) { return static_cast<float>(x) / 32768.0f; }
inline float to_float(int32_t x) { return static_cast<float>(x) / 2147483648.0f; }
inline float to_float(int64_t x) { return static_cast<float>(x) / 9223372036854775808.0f; }
inline float to_float(float x) { return x; }
inline float to_float(double x) { return static_cast<float>(x); }

// Mean of each frame's channels: summed in float in channel order, divided by the channel count.
template <typename T>
void mix_down(const AVFrame* frame, int channels, bool planar, float* out) {
  const int n = frame->nb_samples;
  const float divisor = static_cast<float>(channels);
  if (planar) {
    for (int i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += to_float(reinterpret_cast<const T*>(frame->extended_data[c])[i]);
      out[i] = sum / divisor;
    }
  } else {
    const T* p = reinterpret_cast<const T*>(frame->extended_data[0]);
    for (int i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += to_float(p[static_cast<size_t>(i) * channels + c]);
      out[i] = sum / divisor;
    }
  }
}

// False for a sample format we cannot read (none is left out today).
bool mix_frame(const AVFrame* frame, std::vector<float>& mono) {
  const int channels = frame->ch_layout.nb_channels;
  if (channels <= 0 || frame->nb_samples <= 0) return false;
  mono.resize(static_cast<size_t>(frame->nb_samples));
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: mix_down<uint8_t>(frame, channels, planar, mono.data()); return true;
    case AV_SAMPLE_FMT_S16: mix_down<int16_t>(frame, channels, planar, mono.data()); return true;
    case AV_SAMPLE_FMT_S32: mix_down<int32_t>(frame, channels, planar, mono.data()); return true;
    case AV_SAMPLE_FMT_S64: mix_down<int64_t>(frame, channels, planar, mono.data()); return true;
    case AV_SAMPLE_FMT_FLT: mix_down<float>(frame, channels, planar, mono.data()); return true;
    case AV_SAMPLE_FMT_DBL: mix_down<double>(frame, channels, planar, mono.data()); return true;
    default: return false;
  }
}

// No single buffer of an honest audio file comes near this; a damaged header that announces a
// 2 GiB tag or packet then fails to decode instead of filling memory.
constexpr size_t kMaxLibavAllocation = 32u << 20;

void setup_libav() {
  // The program has no console; warnings about damaged files would only fill stderr.
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxLibavAllocation);
  });
}

class Decoder {
 public:
  Decoder(AVCodecContext* codec, const MonoSink& sink, int rate)
      : codec_(codec), sink_(sink), rate_(rate), frame_(av_frame_alloc()) {}

  bool ok() const { return frame_ != nullptr; }
  uint64_t samples() const { return samples_; }
  bool stopped() const { return stopped_; }

  // Hands every frame the decoder has ready to the sink. False ends the decoding.
  bool receive_all(int max_errors) {
    int errors = 0;
    for (;;) {
      int r = avcodec_receive_frame(codec_, frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return r == AVERROR(EAGAIN);
      if (r == AVERROR_INVALIDDATA) {
        if (++errors >= max_errors) return false;
        continue;
      }
      if (r < 0) return false;
      errors = 0;
      const bool mixed = mix_frame(frame_.get(), mono_);
      av_frame_unref(frame_.get());
      if (!mixed) continue;
      samples_ += mono_.size();
      if (!sink_(std::span<const float>(mono_), rate_)) {
        stopped_ = true;
        return false;
      }
    }
  }

 private:
  AVCodecContext* codec_;
  const MonoSink& sink_;
  int rate_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::vector<float> mono_;  // reused for every frame
  uint64_t samples_ = 0;
  bool stopped_ = false;
};

// The size of the file open as `fd`.
std::expected<int64_t, std::string> source_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("Couldn't open the audio file: " + io_error_text(errno));
  return static_cast<int64_t>(st.st_size);
}

// The container read through `io`, its first audio track chosen and that track's decoder open.
struct OpenedTrack {
  std::unique_ptr<AVFormatContext, FormatClose> format;
  int track = -1;
  int rate = 0;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
};

std::expected<OpenedTrack, std::string> open_track(const std::filesystem::path& name, AVIOContext* io) {
  // Probe, with the file's name as the extension hint.
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::unexpected(kCannotDecode);
  raw->pb = io;
  raw->io_open = refuse_nested_open;
  DictFree opts;
  av_dict_set(&opts.d, "format_whitelist", kContainers, 0);
  // On failure avformat_open_input frees the context itself.
  if (avformat_open_input(&raw, name.c_str(), nullptr, &opts.d) < 0) return std::unexpected(kCannotDecode);
  OpenedTrack opened;
  opened.format.reset(raw);
  AVFormatContext* format = raw;
  // Fills in the codec parameters (the sample rate among them) that headers leave out.
  if (avformat_find_stream_info(format, nullptr) < 0) return std::unexpected(kCannotDecode);

  // The first audio track with a known codec: video tracks and cover art come first in real files.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (opened.track < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      opened.track = static_cast<int>(i);
    } else {
      format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (opened.track < 0) return std::unexpected(kNoTrack);
  AVStream* stream = format->streams[opened.track];
  opened.rate = stream->codecpar->sample_rate;
  if (opened.rate <= 0) return std::unexpected(kNoRate);

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return std::unexpected(kNoDecoder);
  opened.codec.reset(avcodec_alloc_context3(codec));
  if (!opened.codec || avcodec_parameters_to_context(opened.codec.get(), stream->codecpar) < 0)
    return std::unexpected(kNoDecoder);
  opened.codec->pkt_timebase = stream->time_base;
  opened.codec->thread_count = 0;  // as many as the decoder can use (FLAC decodes frames in parallel)
  if (avcodec_open2(opened.codec.get(), codec, nullptr) < 0) return std::unexpected(kNoDecoder);
  return opened;
}

// Hands the track's packets to the decoder until the file ends, the sink stops or errors pile up;
// true when the file's end was reached.
bool feed_packets(OpenedTrack& t, AVPacket* packet, Decoder& decoder, int max_errors) {
  AVFormatContext* format = t.format.get();
  AVCodecContext* ctx = t.codec.get();
  int read_errors = 0;
  for (;;) {
    int r = av_read_frame(format, packet);
    if (r == AVERROR_EOF || (r < 0 && format->pb && avio_feof(format->pb))) return true;
    if (r < 0) {
      // A damaged packet or a failed read is passed over, but not for ever.
      if (++read_errors >= max_errors) return false;
      continue;
    }
    read_errors = 0;
    if (packet->stream_index != t.track) {
      av_packet_unref(packet);
      continue;
    }
    r = avcodec_send_packet(ctx, packet);
    if (r == AVERROR(EAGAIN)) {
      // The decoder wants its frames taken first; then the packet goes in.
      if (!decoder.receive_all(max_errors)) return false;
      r = avcodec_send_packet(ctx, packet);
    }
    av_packet_unref(packet);
    if (r == AVERROR_INVALIDDATA) continue;
    if (r < 0) return false;
    if (!decoder.receive_all(max_errors)) return false;
  }
}

}  // namespace

std::expected<DecodeResult, std::string> decode_to_mono(int file, const std::filesystem::path& name,
                                                        const MonoSink& sink,
                                                        const DecodeOptions& options) {
  setup_libav();
  const int max_errors = std::max(options.max_consecutive_errors, 1);

  auto size = source_size(file);
  if (!size) return std::unexpected(size.error());
  Source source{file, *size, 0};
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return std::unexpected(kCannotDecode);
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(buffer, kIoBufferSize, 0, &source, read_source, nullptr, seek_source));
  if (!io) {
    av_free(buffer);
    return std::unexpected(kCannotDecode);
  }

  auto track = open_track(name, io.get());
  if (!track) return std::unexpected(track.error());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  Decoder decoder(track->codec.get(), sink, track->rate);
  if (!packet || !decoder.ok()) return std::unexpected(kCannotDecode);

  const bool at_end = feed_packets(*track, packet.get(), decoder, max_errors);
  // Flush: decoders that hold frames back give them up only after an empty packet.
  if (at_end && !decoder.stopped() && avcodec_send_packet(track->codec.get(), nullptr) >= 0)
    decoder.receive_all(max_errors);

  if (decoder.samples() == 0) return std::unexpected(kNoSamples);
  return DecodeResult{track->rate, decoder.samples(), decoder.stopped()};
}

}  // namespace qv
