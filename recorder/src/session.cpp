#include "session.h"

#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "common/io_error.h"
#include "mix.h"
#include "common/resampler.h"

namespace qv::recorder {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOpenFallback = "Couldn't open the Windows audio device.";
constexpr const char* kLostSuffix = " Recording continues with the remaining source.";
constexpr const char* kLostFallback =
    "The audio device disconnected. Recording continues with the remaining source.";
constexpr const char* kStalled =
    "That source stopped delivering audio. Recording continues with the remaining source.";
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
// A producer faster than the session must not keep one pass draining for ever.
constexpr size_t kMaxChunksPerPass = 256;

std::expected<CaptureSource, std::string> open_tone(Source kind) {
  CaptureSource s;
  s.kind = kind;
  s.input_rate = kRecordingSampleRate;
  auto [tx, rx] = make_channel<Chunk>(kToneChannelChunks);
  s.receiver = std::move(rx);
  const float freq = kind == Source::mic ? 440.0f : 660.0f;
  const bool fast = test_tone_fast();
  try {
    s.thread = std::thread([tx = std::move(tx), flags = s.flags, freq, fast]() mutable {
      try {
        generate_tone(std::move(tx), flags, freq, fast);
      } catch (...) {
        flags->fail({});
      }
    });
  } catch (const std::system_error&) {
    return std::unexpected(kOpenFallback);
  }
  return s;
}

std::expected<CaptureSource, std::string> open_loopback(const std::shared_ptr<AudioBackend>& backend,
                                                        std::chrono::milliseconds wait) {
  CaptureSource s;
  s.kind = Source::system;
  auto [tx, rx] = make_channel<Chunk>(kCaptureChannelChunks);
  s.receiver = std::move(rx);
  try {
    // The thread owns everything it touches: when it fails to open it is left to end by itself.
    s.thread = std::thread([backend, tx = std::move(tx), flags = s.flags]() mutable {
      try {
        backend->capture_loopback(std::move(tx), flags);
      } catch (...) {
        flags->fail({});
      }
    });
  } catch (const std::system_error&) {
    return std::unexpected(kOpenFallback);
  }
  std::this_thread::sleep_for(wait);
  if (s.flags->lost.load()) {
    std::string msg = s.flags->message();
    s.thread.detach();
    return std::unexpected(msg.empty() ? std::string(kOpenFallback) : msg);
  }
  uint32_t rate = s.flags->rate.load();
  s.input_rate = rate != 0 ? rate : kLoopbackDefaultRate;
  return s;
}

std::expected<CaptureSource, std::string> open_source(Source kind, const std::shared_ptr<AudioBackend>& backend,
                                                      const SessionConfig& config) {
  if (test_tone_enabled()) return open_tone(kind);
  if (kind == Source::system) return open_loopback(backend, config.loopback_open_wait);
  try {
    auto s = backend->open_microphone();
    if (s) s->kind = Source::mic;
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

rec::Level level_of(const std::vector<float>& buf) {
  if (buf.empty()) return {0.0f, 0.0f};
  float sum = 0.0f;
  float peak = 0.0f;
  for (float x : buf) {
    sum += x * x;
    float a = std::fabs(x);
    if (a > peak) peak = a;  // NaN never compares greater: skipped
  }
  return {std::sqrt(sum / static_cast<float>(buf.size())), peak};
}

// Stops and releases every source in list order, whatever way the session ends.
struct Sources {
  std::vector<CaptureSource> list;
  ~Sources() {
    for (auto& s : list) s.teardown();
  }
};

}  // namespace

uint64_t duration_ms_of(uint64_t frames) {
  uint64_t ms = frames > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max()
                                                                     : frames * 1000;
  return ms / kRecordingSampleRate;
}

std::optional<size_t> stalled_source(std::span<const std::deque<float>> queues, std::span<const size_t> active,
                                     uint64_t frames_written, uint64_t min_frames, size_t backlog) {
  if (active.size() < 2 || frames_written <= min_frames) return std::nullopt;
  bool backlogged = false;
  std::optional<size_t> first_empty;
  for (size_t pos = 0; pos < active.size(); ++pos) {
    size_t len = queues[active[pos]].size();
    if (len == 0 && !first_empty) first_empty = pos;
    if (len > backlog) backlogged = true;
  }
  if (backlogged && first_empty) return first_empty;
  return std::nullopt;
}

std::expected<StopSummary, std::string> run_session(const std::vector<Source>& sources, const std::string& out_path,
                                                    const std::atomic<bool>& stop_requested, const EventSink& sink,
                                                    const std::shared_ptr<AudioBackend>& backend,
                                                    const SessionConfig& config) {
  namespace fs = std::filesystem;
  const fs::path path(out_path);
  const fs::path parent = path.parent_path();
  if (parent.native().find('\0') != std::string::npos)
    return std::unexpected(std::string("Couldn't create the recordings folder: ") + kNulInPath);
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("Couldn't create the recordings folder: " + io_error_text(ec));
  }

  Sources opened;
  std::vector<std::string> failures;
  for (Source kind : sources) {
    auto s = open_source(kind, backend, config);
    if (s) {
      opened.list.push_back(std::move(*s));
    } else {
      failures.push_back(std::move(s.error()));
    }
  }
  if (opened.list.empty()) {
    if (failures.empty()) return std::unexpected("No capture device is available.");
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : " ") + f;
    return std::unexpected(joined);
  }
  for (auto& f : failures) sink(rec::Warning{std::move(f)});
  std::vector<Source> kinds;
  for (const auto& s : opened.list) kinds.push_back(s.kind);
  sink(rec::Started{out_path, kinds});

  bool has_mic = false, has_system = false;
  for (Source k : kinds) (k == Source::mic ? has_mic : has_system) = true;
  const bool stereo = has_mic && has_system;
  const uint16_t channels = stereo ? 2 : 1;
  auto created = WavWriter::create(path, channels, config.wav);
  if (!created) return std::unexpected("Couldn't create the WAV file: " + created.error());
  WavWriter& wav = *created;

  const size_t n = opened.list.size();
  std::vector<Resampler> resamplers;
  for (const auto& s : opened.list) resamplers.emplace_back(s.input_rate, kRecordingSampleRate);
  std::vector<std::deque<float>> queues(n);
  std::vector<size_t> active;
  for (size_t i = 0; i < n; ++i) active.push_back(i);

  uint64_t frames = 0;
  std::vector<float> levels;
  std::vector<float> batch, resampled;
  auto last_level = Clock::now();

  auto write_failed = [&](std::string text) -> std::expected<StopSummary, std::string> {
    wav.abandon();
    return std::unexpected(std::move(text));
  };

  if (!stop_requested.load()) {
    for (;;) {
      // (a) Losses, then whatever audio has arrived.
      bool got_audio = false;
      for (size_t pos = 0; pos < active.size();) {
        size_t i = active[pos];
        CaptureSource& src = opened.list[i];
        if (src.flags->lost.load()) {
          std::string msg = src.flags->message();
          active.erase(active.begin() + static_cast<ptrdiff_t>(pos));
          sink(rec::SourceLost{src.kind, msg.empty() ? std::string(kLostFallback) : msg + kLostSuffix});
          continue;
        }
        batch.clear();
        for (size_t c = 0; c < kMaxChunksPerPass; ++c) {
          auto chunk = src.receiver.try_recv();
          if (!chunk) break;  // empty, or closed: a closed channel is silence, not a loss
          batch.insert(batch.end(), chunk->begin(), chunk->end());
        }
        if (!batch.empty()) {
          resampled.clear();
          resamplers[i].process(batch, resampled);
          queues[i].insert(queues[i].end(), resampled.begin(), resampled.end());
          got_audio = true;
        }
        ++pos;
      }
      // (b)
      if (active.empty()) break;
      // (c) A source that has gone quiet while another piles up is dropped.
      if (auto stalled = stalled_source(queues, active, frames, config.stall_min_frames, config.stall_backlog)) {
        size_t i = active[*stalled];
        active.erase(active.begin() + static_cast<ptrdiff_t>(*stalled));
        sink(rec::SourceLost{opened.list[i].kind, kStalled});
      } else {
        // (d) Mix.
        bool full = false;
        bool wrote = false;
        while (true) {
          if (!wav.frame_fits()) {
            full = true;
            break;
          }
          auto frame = next_frame(queues, kinds, active, config.mix_threshold);
          if (!frame) break;
          if (auto r = write_frame(wav, *frame, stereo); !r) return write_failed(r.error());
          levels.push_back(frame->mono);
          ++frames;
          wrote = true;
        }
        if (auto r = wav.refresh_if_due(); !r) return write_failed("Couldn't write the recording: " + r.error());
        // The file has reached the size its header can describe: end as if every source were lost.
        if (full) break;
        // (e)
        if (!wrote && !got_audio) std::this_thread::sleep_for(config.idle_sleep);
        // (f)
        if (Clock::now() - last_level >= config.level_interval) {
          sink(level_of(levels));
          levels.clear();
          last_level = Clock::now();
        }
      }
      // (g)
      if (stop_requested.load()) break;
    }
  }

  // Finish: no more reads; what is queued goes out, shorter queues padded with silence.
  for (auto& s : opened.list) s.flags->stop.store(true);
  while (wav.frame_fits()) {
    auto frame = next_frame(queues, kinds, active, 0);
    if (!frame) break;
    if (auto r = write_frame(wav, *frame, stereo); !r) return write_failed(r.error());
    ++frames;
  }
  auto size = wav.finish();
  if (!size) return std::unexpected("Couldn't finish the WAV file: " + size.error());
  return StopSummary{out_path, duration_ms_of(frames), kRecordingSampleRate, channels, *size};
}

}  // namespace qv::recorder
