/*
 * Wraps a pa_stream for capture. create makes it in the given format, and the constructor hooks
 * the state and read callbacks to this object. connect attaches it to a device corked and waits
 * until it is ready; set_corked then starts or pauses the flow. Data is read by peeking and
 * dropping one fragment at a time, and readable tells how much is waiting. Each wait runs on the
 * context's loop, which the state and cork callbacks notify, and each failure is reported as the
 * context's last error.
 */
#include "platform/pulse/record_stream.h"

#include <pulse/def.h>
#include <pulse/error.h>

namespace qv::pulse {

std::expected<std::unique_ptr<RecordStream>, PulseError> RecordStream::create(Context& ctx, const char* name,
                                                                              const pa_sample_spec& layout,
                                                                              const pa_channel_map* map) {
  pa_stream* s = pa_stream_new(ctx.get(), name, &layout, map);
  if (!s) return std::unexpected(ctx.last_error());
  return std::unique_ptr<RecordStream>(new RecordStream(ctx, s, layout));
}

RecordStream::RecordStream(Context& ctx, pa_stream* s, const pa_sample_spec& layout)
    : ctx_(ctx), s_(s), spec_(layout) {
  // Passing this as userdata means the object must not move; create hands it out behind a
  // unique_ptr.
  pa_stream_set_state_callback(s_, &RecordStream::state_cb, this);
  pa_stream_set_read_callback(s_, &RecordStream::read_cb, this);
}

RecordStream::~RecordStream() {
  // Unhooking the callbacks first keeps a state change during disconnect from reaching an object
  // being destroyed.
  pa_stream_set_state_callback(s_, nullptr, nullptr);
  pa_stream_set_read_callback(s_, nullptr, nullptr);
  // connected_ is set only after pa_stream_connect_record succeeds, so a stream that never
  // connected is only unreferenced.
  if (connected_) pa_stream_disconnect(s_);
  pa_stream_unref(s_);
}

void RecordStream::state_cb(pa_stream* s, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  if (self->observer_) self->observer_(pa_stream_get_state(s));
  // Wakes a waiter in connect so that it rechecks the state.
  self->ctx_.loop().notify();
}

void RecordStream::read_cb(pa_stream*, std::size_t, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  if (self->readable_) self->readable_();
}

pa_stream_state_t RecordStream::state() const { return pa_stream_get_state(s_); }

bool RecordStream::failed() const { return !PA_STREAM_IS_GOOD(state()); }

PulseError RecordStream::last_error() const { return ctx_.last_error(); }

std::expected<void, PulseError> RecordStream::connect(const std::string& device, std::chrono::milliseconds fragment,
                                                      std::chrono::milliseconds timeout,
                                                      const std::atomic<bool>* cancel) {
  pa_buffer_attr attr;
  // -1 leaves each of these sizes to the server; only fragsize is requested.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // E.g. 20 ms of 48000 Hz stereo 16-bit audio is 48000 × 4 × 0.02 = 3840 bytes.
  attr.fragsize = static_cast<uint32_t>(
      pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(fragment).count(), &spec_));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                              PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(s_, device.c_str(), &attr, flags) < 0) return std::unexpected(last_error());
  // From here on the destructor must disconnect, even when the wait below fails.
  connected_ = true;
  // Ends on READY or on FAILED/TERMINATED; the second case is reported as the context's error just
  // below.
  auto end = ctx_.loop().wait([this] { return state() == PA_STREAM_READY || failed(); },
                              ctx_.loop().clock().steady_now() + timeout, cancel);
  if (end != WaitEnd::done) return std::unexpected(wait_error(end, ctx_));
  if (failed()) return std::unexpected(last_error());
  return {};
}

std::expected<void, PulseError> RecordStream::set_corked(bool corked, std::chrono::milliseconds timeout,
                                                         const std::atomic<bool>* cancel) {
  struct Reply {
    RecordStream* self;
    bool finished = false;
    bool ok = false;
  } reply{this};
  auto cb = [](pa_stream*, int success, void* userdata) {
    auto* r = static_cast<Reply*>(userdata);
    r->ok = success != 0;
    r->finished = true;
    r->self->ctx_.loop().notify();
  };
  pa_operation* op = pa_stream_cork(s_, corked ? 1 : 0, cb, &reply);
  if (!op) return std::unexpected(last_error());
  auto end = ctx_.loop().wait([&] { return reply.finished || failed(); },
                              ctx_.loop().clock().steady_now() + timeout, cancel);
  // The callback holds a pointer to reply in this stack frame. Cancelling the unfinished operation
  // keeps the callback from running after return.
  if (!reply.finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (end != WaitEnd::done) return std::unexpected(wait_error(end, ctx_));
  // A failed stream can end the wait with no reply, and the server can also answer with success 0.
  if (!reply.finished || !reply.ok) return std::unexpected(last_error());
  return {};
}

std::size_t RecordStream::readable() const {
  std::size_t n = pa_stream_readable_size(s_);
  // The library's (size_t)-1 error value becomes 0 for callers.
  return n == static_cast<std::size_t>(-1) ? 0 : n;
}

std::expected<Fragment, PulseError> RecordStream::peek() {
  Fragment f;
  if (pa_stream_peek(s_, &f.data, &f.bytes) < 0) return std::unexpected(last_error());
  return f;
}

void RecordStream::drop() { pa_stream_drop(s_); }

}  // namespace qv::pulse
