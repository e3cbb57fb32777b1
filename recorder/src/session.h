#pragma once
// One recording: opens the requested sources, mixes their audio into a 16 kHz WAV file, meters
// the level, copes with sources that fail or stall, and finishes the file when asked to stop or
// when no source is left.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "common/recorder_protocol.h"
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
  WavOptions wav;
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
