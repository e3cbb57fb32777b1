#pragma once
// One recording: opens the requested sources, mixes their audio into a 16 kHz WAV file, meters
// the level, copes with sources that fail or stall, and finishes the file when asked to stop or
// when no source is left.
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture.h"
#include "common/clock.h"
#include "common/recorder_protocol.h"
#include "common/resampler.h"
#include "common/wav_writer.h"

namespace qv::recorder {

// What a finished recording reports as its `stopped` event.
using StopSummary = rec::Stopped;

// Where the session's events go (`warning`, `started`, `level`, `source_lost`).
using EventSink = std::function<void(rec::Event)>;

struct SessionConfig {
  // How long a system-audio source gets to fail before it counts as opened.
  std::chrono::milliseconds loopback_open_wait{250};
  std::chrono::milliseconds level_interval{50};
  // Pause of a pass that found neither audio nor a frame.
  std::chrono::milliseconds idle_sleep{8};
  // Samples a source's queue must exceed before frames are made without every source.
  size_t mix_threshold = 1600;
  // Stall rule: frames written before it applies, and the backlog that shows a stalled source.
  uint64_t stall_min_frames = 8000;
  size_t stall_backlog = 16000;
  WavOptions wav;  // its clock is replaced by the session's
  // What the session, its file and its test-tone sources read the time from and sleep on.
  Clock* clock = &real_clock();
};

// One recording, step by step: open() opens the sources, announces the start and creates the
// file; pass() runs one pass of the recording loop; finish() writes what is still queued and
// completes the file. run_session drives the steps on the session thread; a test drives them
// itself and moves a ManualClock instead of sleeping. Destroying the session stops and releases
// its sources in list order, after a file left unfinished has had its sizes brought up to date.
class Session {
 public:
  Session(std::vector<rec::Source> sources, std::string out_path, EventSink sink,
          std::shared_ptr<AudioBackend> backend, SessionConfig config = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Creates the output folder, opens the sources, sends one `warning` per source that failed and
  // `started`, and creates the file. The error is the session's failure text; `started` has been
  // sent when only the file could not be made.
  std::expected<void, std::string> open();
  // After a successful open(): takes losses and new audio, applies the stall rule, mixes, pauses
  // when there was nothing to do and sends `level` when it is due. False once the recording has
  // ended by itself (no source left, or the file is as long as its header can say).
  std::expected<bool, std::string> pass();
  // After a successful open(): stops the sources, writes the queued samples and finishes the file.
  std::expected<StopSummary, std::string> finish();

 private:
  // The opened sources, stopped and released in list order however the session ends.
  struct Sources {
    std::vector<CaptureSource> list;
    ~Sources();
  };

  // The losses and the audio of one pass; whether any audio came.
  bool collect();
  std::unexpected<std::string> write_failed(std::string text);

  const std::vector<rec::Source> requested_;
  const std::string out_path_;
  const EventSink sink_;
  const std::shared_ptr<AudioBackend> backend_;
  const SessionConfig config_;
  Clock& clock_;

  Sources sources_;  // declared before the file, so the file is closed before they go down
  std::vector<rec::Source> kinds_;
  bool stereo_ = false;
  std::optional<WavWriter> wav_;
  std::vector<Resampler> resamplers_;
  std::vector<std::deque<float>> queues_;  // 16 kHz samples per source, not yet mixed
  std::vector<size_t> active_;             // positions of the sources still mixed
  uint64_t frames_ = 0;
  std::vector<float> levels_;  // mono values since the last `level`
  std::vector<float> batch_, resampled_;
  Clock::SteadyTime last_level_{};
};

// Runs one recording until `stop_requested` is set or every source is gone. Sends `warning`s
// and `started` once some source opened; the error is the recording's failure text.
std::expected<StopSummary, std::string> run_session(const std::vector<rec::Source>& sources,
                                                    const std::string& out_path,
                                                    const std::atomic<bool>& stop_requested, const EventSink& sink,
                                                    const std::shared_ptr<AudioBackend>& backend,
                                                    const SessionConfig& config = {});

// Stall rule of one pass: the position in `active` of the first empty queue when another active
// queue holds more than `backlog` samples, with at least two active sources and more than
// `min_frames` frames written; otherwise none.
std::optional<size_t> stalled_source(std::span<const std::deque<float>> queues, std::span<const size_t> active,
                                     uint64_t frames_written, uint64_t min_frames, size_t backlog);

// frames x 1000 / 16000, saturating instead of wrapping.
uint64_t duration_ms_of(uint64_t frames);

}  // namespace qv::recorder
