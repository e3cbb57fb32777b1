/*
 * Runs one recording. open creates the output folder, opens each requested source (a test tone, a
 * loopback thread or the backend's microphone), reports the sources that failed as warnings and
 * creates a mono or stereo WAV file. Each pass drains every active source's channel through its
 * resampler into its queue, drops lost or stalled sources, writes as many mixed frames as the
 * queues allow and emits a level at intervals. finish sets every stop flag, writes what is left
 * without waiting and closes the file; run_session calls these in that order.
 */
#include "session.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "common/io_error.h"
#include "mix.h"

namespace qv::recorder {
namespace {

constexpr const char* kOpenFallback = "Couldn't open the Windows audio device.";
constexpr const char* kLostSuffix = " Recording continues with the remaining source.";
constexpr const char* kLostFallback = "The audio device disconnected.";
// The last source gone ends the recording: nothing may say that it continues.
constexpr const char* kLastLostSuffix = " No source is left to record.";
constexpr const char* kStalled =
    "That source stopped delivering audio. Recording continues with the remaining source.";
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
// A producer faster than the session must not keep one pass draining for ever.
constexpr size_t kMaxChunksPerPass = 256;

std::expected<CaptureSource, std::string> open_tone(Source kind, Clock& clock) {
  CaptureSource s;
  s.kind = kind;
  s.input_rate = kRecordingSampleRate;
  auto [tx, rx] = make_channel<Chunk>(kToneChannelChunks);
  s.receiver = std::move(rx);
  // The two kinds get different tones, 440 and 660 Hz, so their channels can be told apart.
  const float freq = kind == Source::mic ? 440.0f : 660.0f;
  const bool fast = test_tone_fast();
  try {
    // The clock is captured by reference, so it must outlive the thread.
    s.thread = std::thread([tx = std::move(tx), flags = s.flags, freq, fast, &clock]() mutable {
      try {
        generate_tone(std::move(tx), flags, freq, fast, clock);
      } catch (...) {
        // An exception inside the thread marks the source lost with empty text; collect then
        // reports kLostFallback.
        flags->fail({});
      }
    });
  } catch (const std::system_error&) {
    return std::unexpected(kOpenFallback);
  }
  return s;
}

std::expected<CaptureSource, std::string> open_loopback(const std::shared_ptr<AudioBackend>& backend,
                                                        std::chrono::milliseconds wait, Clock& clock) {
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
  // The thread gets a fixed wait to fail; a failure after it shows up later through collect as a
  // lost source, not as an open error.
  clock.sleep_for(wait);
  if (s.flags->lost.load()) {
    std::string msg = s.flags->message();
    // Detached, not joined, so open returns without waiting for the thread to end.
    s.thread.detach();
    return std::unexpected(msg.empty() ? std::string(kOpenFallback) : msg);
  }
  uint32_t rate = s.flags->rate.load();
  // A rate of 0 means the thread set none within the wait, and the default loopback rate is
  // assumed.
  s.input_rate = rate != 0 ? rate : kLoopbackDefaultRate;
  return s;
}

std::expected<CaptureSource, std::string> open_source(Source kind, const std::shared_ptr<AudioBackend>& backend,
                                                      const SessionConfig& config) {
  if (test_tone_enabled()) return open_tone(kind, *config.clock);
  if (kind == Source::system) return open_loopback(backend, config.loopback_open_wait, *config.clock);
  try {
    auto s = backend->open_microphone();
    // The kind is set to mic whatever the backend filled in.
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
  // RMS and peak of the interval's mono values: 0.5 and -0.5 give RMS 0.5 and peak 0.5. A NaN
  // leaves the peak alone but makes the RMS NaN.
  return {std::sqrt(sum / static_cast<float>(buf.size())), peak};
}

}  // namespace

uint64_t duration_ms_of(uint64_t frames) {
  // Saturates instead of overflowing before the division; at the 16 kHz recording rate, 24000
  // frames give 24000000 / 16000 = 1500 ms.
  uint64_t ms = frames > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max()
                                                                     : frames * 1000;
  return ms / kRecordingSampleRate;
}

std::optional<size_t> stalled_source(std::span<const std::deque<float>> queues, std::span<const size_t> active,
                                     uint64_t frames_written, uint64_t min_frames, size_t backlog) {
  // Nothing is called stalled with fewer than two active sources, or until more than min_frames
  // frames have been written.
  if (active.size() < 2 || frames_written <= min_frames) return std::nullopt;
  bool backlogged = false;
  std::optional<size_t> first_empty;
  for (size_t pos = 0; pos < active.size(); ++pos) {
    size_t len = queues[active[pos]].size();
    if (len == 0 && !first_empty) first_empty = pos;
    if (len > backlog) backlogged = true;
  }
  // The result is a position in active, not a source index: lengths 0 and 5000 with backlog 4000
  // give position 0. Without a backlog, an empty queue alone is no stall.
  if (backlogged && first_empty) return first_empty;
  return std::nullopt;
}

Session::Session(std::vector<Source> sources, std::string out_path, EventSink sink,
                 std::shared_ptr<AudioBackend> backend, SessionConfig config)
    : requested_(std::move(sources)),
      out_path_(std::move(out_path)),
      sink_(std::move(sink)),
      backend_(std::move(backend)),
      config_(std::move(config)),
      clock_(*config_.clock) {}

Session::~Session() = default;

Session::Sources::~Sources() {
  // Each source is torn down when the session is destroyed, whether or not finish ran.
  for (auto& s : list) s.teardown();
}

std::expected<void, std::string> Session::open() {
  namespace fs = std::filesystem;
  const fs::path path(out_path_);
  const fs::path parent = path.parent_path();
  // A NUL byte in the folder's path is refused before create_directories is called.
  if (parent.native().find('\0') != std::string::npos)
    return std::unexpected(std::string("Couldn't create the recordings folder: ") + kNulInPath);
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("Couldn't create the recordings folder: " + io_error_text(ec));
  }

  std::vector<std::string> failures;
  for (Source kind : requested_) {
    auto s = open_source(kind, backend_, config_);
    if (s) {
      sources_.list.push_back(std::move(*s));
    } else {
      failures.push_back(std::move(s.error()));
    }
  }
  // Only when every requested source failed do the failures become the error, joined by spaces;
  // with nothing requested, the fixed text is used.
  if (sources_.list.empty()) {
    if (failures.empty()) return std::unexpected("No capture device is available.");
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : " ") + f;
    return std::unexpected(joined);
  }
  // With at least one source open, the other sources' failures become warnings and recording goes
  // on.
  for (auto& f : failures) sink_(rec::Warning{std::move(f)});
  for (const auto& s : sources_.list) kinds_.push_back(s.kind);
  sink_(rec::Started{out_path_, kinds_});

  bool has_mic = false, has_system = false;
  // The conditional picks which flag to set.
  for (Source k : kinds_) (k == Source::mic ? has_mic : has_system) = true;
  // Stereo only when both kinds are open; one kind alone, even with two sources of it, gives a
  // mono file.
  stereo_ = has_mic && has_system;
  WavOptions wav = config_.wav;
  wav.clock = &clock_;
  auto created = WavWriter::create(path, static_cast<uint16_t>(stereo_ ? 2 : 1), wav);
  if (!created) return std::unexpected("Couldn't create the WAV file: " + created.error());
  wav_.emplace(std::move(*created));

  // Index i names the same source in sources_.list, kinds_, resamplers_ and queues_; active_ holds
  // the indexes still recorded.
  for (size_t i = 0; i < sources_.list.size(); ++i) {
    resamplers_.emplace_back(sources_.list[i].input_rate, kRecordingSampleRate);
    queues_.emplace_back();
    active_.push_back(i);
  }
  last_level_ = clock_.steady_now();
  return {};
}

bool Session::collect() {
  bool got_audio = false;
  // pos advances only when the source stays; an erase already brings the next source to pos.
  for (size_t pos = 0; pos < active_.size();) {
    size_t i = active_[pos];
    CaptureSource& src = sources_.list[i];
    if (src.flags->lost.load()) {
      std::string msg = src.flags->message();
      active_.erase(active_.begin() + static_cast<ptrdiff_t>(pos));
      if (msg.empty()) msg = kLostFallback;
      // Sources lost in the same pass leave none behind either.
      const bool one_left = std::any_of(active_.begin(), active_.end(),
                                        [&](size_t j) { return !sources_.list[j].flags->lost.load(); });
      sink_(rec::SourceLost{src.kind, msg + (one_left ? kLostSuffix : kLastLostSuffix)});
      continue;
    }
    batch_.clear();
    for (size_t c = 0; c < kMaxChunksPerPass; ++c) {
      auto chunk = src.receiver.try_recv();
      if (!chunk) break;  // empty, or closed: a closed channel is silence, not a loss
      batch_.insert(batch_.end(), chunk->begin(), chunk->end());
    }
    if (!batch_.empty()) {
      resampled_.clear();
      // All chunks of the pass are resampled in one call, and the output is appended to that
      // source's queue.
      resamplers_[i].process(batch_, resampled_);
      queues_[i].insert(queues_[i].end(), resampled_.begin(), resampled_.end());
      got_audio = true;
    }
    ++pos;
  }
  return got_audio;
}

std::unexpected<std::string> Session::write_failed(std::string text) {
  // Each write failure of a pass or of finish comes through here, which calls abandon on the
  // writer before returning the text.
  wav_->abandon();
  return std::unexpected(std::move(text));
}

std::expected<bool, std::string> Session::pass() {
  const bool got_audio = collect();
  // With no source left, the pass returns false and the recording ends.
  if (active_.empty()) return false;

  // A source that has gone quiet while another piles up is dropped.
  if (auto stalled = stalled_source(queues_, active_, frames_, config_.stall_min_frames, config_.stall_backlog)) {
    size_t i = active_[*stalled];
    active_.erase(active_.begin() + static_cast<ptrdiff_t>(*stalled));
    sink_(rec::SourceLost{sources_.list[i].kind, kStalled});
    // At most one source is dropped per pass; frames are written on the next pass without it.
    return true;
  }

  bool full = false;
  bool wrote = false;
  for (;;) {
    // Checked before each frame: a full file stops writing, and the pass returns false after the
    // refresh.
    if (!wav_->frame_fits()) {
      full = true;
      break;
    }
    auto frame = next_frame(queues_, kinds_, active_, config_.mix_threshold);
    if (!frame) break;
    if (auto r = write_frame(*wav_, *frame, stereo_); !r) return write_failed(r.error());
    // levels_ gathers the mono values written since the last level event.
    levels_.push_back(frame->mono);
    ++frames_;
    wrote = true;
  }
  if (auto r = wav_->refresh_if_due(); !r) return write_failed("Couldn't write the recording: " + r.error());
  // The file has reached the size its header can describe: end as if every source were lost.
  if (full) return false;

  // Sleeps only when this pass neither received nor wrote anything, so a busy session keeps
  // polling.
  if (!wrote && !got_audio) clock_.sleep_for(config_.idle_sleep);
  if (clock_.steady_now() - last_level_ >= config_.level_interval) {
    sink_(level_of(levels_));
    levels_.clear();
    last_level_ = clock_.steady_now();
  }
  return true;
}

std::expected<StopSummary, std::string> Session::finish() {
  // No more reads; what is queued goes out, shorter queues padded with silence.
  for (auto& s : sources_.list) s.flags->stop.store(true);
  while (wav_->frame_fits()) {
    // With threshold 0 any non-empty queue gives a frame, so emptied queues become silence until
    // all queues are empty or the file is full.
    auto frame = next_frame(queues_, kinds_, active_, 0);
    if (!frame) break;
    if (auto r = write_frame(*wav_, *frame, stereo_); !r) return write_failed(r.error());
    ++frames_;
  }
  auto size = wav_->finish();
  if (!size) return std::unexpected("Couldn't finish the WAV file: " + size.error());
  // The duration comes from the frames written, including those written by finish.
  return StopSummary{out_path_, duration_ms_of(frames_), kRecordingSampleRate, wav_->channels(), *size};
}

std::expected<StopSummary, std::string> run_session(const std::vector<Source>& sources, const std::string& out_path,
                                                    const std::atomic<bool>& stop_requested, const EventSink& sink,
                                                    const std::shared_ptr<AudioBackend>& backend,
                                                    const SessionConfig& config) {
  Session session(sources, out_path, sink, backend, config);
  if (auto opened = session.open(); !opened) return std::unexpected(std::move(opened.error()));
  // A stop requested before the first pass goes straight to finish.
  if (!stop_requested.load()) {
    for (;;) {
      auto more = session.pass();
      if (!more) return std::unexpected(std::move(more.error()));
      // A pass returning false (no source left, or the file full) and a stop request both lead to
      // finish; an error returns without it.
      if (!*more || stop_requested.load()) break;
    }
  }
  return session.finish();
}

}  // namespace qv::recorder
