#pragma once
// One record stream on a connected context. Opened corked; `set_corked(false)` starts the flow.
// All calls with the loop's lock held; the callbacks run on the loop's thread (or the polling
// thread) and must not block.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <pulse/stream.h>

#include "platform/pulse/context.h"

namespace qv::pulse {

// One piece of captured audio as the server hands it over. `data` null with `bytes` > 0 is a
// hole (audio the server lost): the caller treats it as silence.
struct Fragment {
  const void* data = nullptr;
  std::size_t bytes = 0;
};

class RecordStream {
 public:
  // Null with the context's error when the library refuses the format.
  static std::expected<std::unique_ptr<RecordStream>, PulseError> create(Context& ctx, const char* name,
                                                                         const pa_sample_spec& layout,
                                                                         const pa_channel_map* map);
  ~RecordStream();  // disconnects; lock held
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Connects to `device` (START_CORKED | DONT_MOVE | ADJUST_LATENCY, so an unplugged device ends
  // the stream instead of moving it) and waits until ready. `fragment` is the wanted delivery size.
  std::expected<void, PulseError> connect(const std::string& device, std::chrono::milliseconds fragment,
                                          std::chrono::milliseconds timeout = kDefaultStepTimeout,
                                          const std::atomic<bool>* cancel = nullptr);
  // Waits for the server to confirm.
  std::expected<void, PulseError> set_corked(bool corked, std::chrono::milliseconds timeout = kDefaultStepTimeout,
                                             const std::atomic<bool>* cancel = nullptr);

  // Bytes ready to read now (0 when none, also on error).
  std::size_t readable() const;
  // The next fragment; {nullptr, 0} when none. Every fragment with bytes > 0 must be dropped.
  std::expected<Fragment, PulseError> peek();
  void drop();

  pa_stream_state_t state() const;
  bool failed() const;  // FAILED or TERMINATED
  PulseError last_error() const;
  const pa_sample_spec& layout() const { return spec_; }

  void on_readable(std::function<void()> f) { readable_ = std::move(f); }
  void on_state_change(std::function<void(pa_stream_state_t)> f) { observer_ = std::move(f); }

 private:
  RecordStream(Context& ctx, pa_stream* s, const pa_sample_spec& layout);
  static void state_cb(pa_stream* s, void* userdata);
  static void read_cb(pa_stream* s, std::size_t bytes, void* userdata);

  Context& ctx_;
  pa_stream* s_;
  pa_sample_spec spec_;
  bool connected_ = false;
  std::function<void()> readable_;
  std::function<void(pa_stream_state_t)> observer_;
};

}  // namespace qv::pulse
