/*
 * Wraps a PulseAudio context driven by a MainLoop and turns its callback-based requests into
 * blocking calls with a deadline and an optional cancel flag. Each query hands the library a
 * stack-held Answer as userdata, and its callback fills the Answer and wakes the loop. `finish`
 * then waits until that answer is complete or the context has failed, cancels an operation that
 * never completed, and drops the operation's reference. State changes also wake the loop, so every
 * wait re-checks its condition whenever the connection moves, and a failed wait becomes a
 * PulseError through `wait_error`.
 */
#include "platform/pulse/context.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include "common/text.h"

namespace qv::pulse {

namespace {

// A null string from the server becomes an empty string; any other is passed through to_valid_utf8
// before it reaches the rest of the program.
std::string text_of(const char* s) { return s ? to_valid_utf8(s) : std::string(); }

// The deadline is taken on the loop's own clock, the same one loop.wait measures it against.
Clock::SteadyTime after(MainLoop& loop, std::chrono::milliseconds timeout) {
  return loop.clock().steady_now() + timeout;
}

SourceInfo source_from(const pa_source_info* i) {
  SourceInfo s;
  s.index = i->index;
  s.name = text_of(i->name);
  s.description = text_of(i->description);
  s.layout = i->sample_spec;
  s.map = i->channel_map;
  // A source with a sink index in monitor_of_sink records that sink's output; PA_INVALID_INDEX
  // marks an ordinary capture source.
  s.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return s;
}

// Collects the answer of one introspection call. A callback with no item (and no end marker
// before) means the server refused the request; the context's errno says why.
template <class T>
struct Answer {
  // Held so the callback, which only has the Answer, can wake this context's loop.
  Context* ctx = nullptr;
  bool finished = false;
  std::optional<T> value;
  int error = 0;

  // The introspection callbacks' common end: a negative `eol` is a failure, any non-zero one ends
  // the list and wakes the waiter.
  void note_end(pa_context* c, int eol) {
    if (eol < 0) error = pa_context_errno(c);
    if (eol != 0) {
      finished = true;
      ctx->loop().notify();
    }
  }
};

}  // namespace

// Only a wait that ended with `done` falls through to the context's own error; timeout, cancel and
// loop failure each map to a fixed code.
PulseError wait_error(WaitEnd end, Context& ctx) {
  switch (end) {
    case WaitEnd::timed_out: return make_error(PA_ERR_TIMEOUT);
    case WaitEnd::cancelled: return make_error(kCancelled);
    case WaitEnd::loop_failed: return make_error(PA_ERR_INTERNAL);
    case WaitEnd::done: break;
  }
  return ctx.last_error();
}

// nullptr when pa_context_new fails; the constructor stays private behind this check so a Context
// always owns a live pa_context.
std::unique_ptr<Context> Context::create(MainLoop& loop, const char* app_name) {
  pa_context* c = pa_context_new(loop.api(), app_name);
  if (!c) return nullptr;
  return std::unique_ptr<Context>(new Context(loop, c));
}

Context::Context(MainLoop& loop, pa_context* c) : loop_(loop), c_(c) {
  pa_context_set_state_callback(c_, &Context::state_cb, this);
}

Context::~Context() {
  // The callback is detached before disconnecting, since the disconnect changes state and would
  // otherwise call state_cb on an object being destroyed.
  pa_context_set_state_callback(c_, nullptr, nullptr);
  pa_context_disconnect(c_);
  pa_context_unref(c_);
}

void Context::state_cb(pa_context* c, void* userdata) {
  auto* self = static_cast<Context*>(userdata);
  if (self->observer_) self->observer_(pa_context_get_state(c));
  // Every state change wakes the loop so a pending wait re-checks READY or failure.
  self->loop_.notify();
}

pa_context_state_t Context::state() const { return pa_context_get_state(c_); }

bool Context::failed() const { return !PA_CONTEXT_IS_GOOD(state()); }

PulseError Context::last_error() const {
  int e = pa_context_errno(c_);
  // A failure with no errno recorded is still a failure.
  return make_error(e == PA_OK ? PA_ERR_UNKNOWN : e);
}

std::expected<void, PulseError> Context::connect(const std::string& server, std::chrono::milliseconds timeout,
                                                 const std::atomic<bool>* cancel) {
  // An empty server string lets the library choose its default server; PA_CONTEXT_NOAUTOSPAWN
  // keeps it from starting one.
  const char* where = server.empty() ? nullptr : server.c_str();
  if (pa_context_connect(c_, where, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(last_error());
  auto end = loop_.wait([this] { return state() == PA_CONTEXT_READY || failed(); }, after(loop_, timeout), cancel);
  if (end != WaitEnd::done) return std::unexpected(wait_error(end, *this));
  if (failed()) return std::unexpected(last_error());
  return {};
}

std::expected<void, PulseError> Context::finish(pa_operation* op, const bool& finished,
                                                std::chrono::milliseconds timeout,
                                                const std::atomic<bool>* cancel) {
  // A null operation means the request was never sent, and the context's errno says why.
  if (!op) return std::unexpected(last_error());
  auto end = loop_.wait([&] { return finished || failed(); }, after(loop_, timeout), cancel);
  // A cancelled operation never calls back, so the answer on our stack is safe to drop.
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  // The wait's own end is reported before a context failure, so a timeout reads as a timeout even
  // if the context also broke.
  if (end != WaitEnd::done) return std::unexpected(wait_error(end, *this));
  if (!finished) return std::unexpected(last_error());
  return {};
}

std::expected<ServerInfo, PulseError> Context::server_info(std::chrono::milliseconds timeout,
                                                           const std::atomic<bool>* cancel) {
  Answer<ServerInfo> a{this};
  auto cb = [](pa_context* c, const pa_server_info* i, void* userdata) {
    auto* a = static_cast<Answer<ServerInfo>*>(userdata);
    if (i) {
      a->value = ServerInfo{text_of(i->default_source_name), text_of(i->default_sink_name)};
    } else {
      a->error = pa_context_errno(c);
    }
    // The server-info callback has no end marker: its single call, with or without an item,
    // completes the request.
    a->finished = true;
    a->ctx->loop().notify();
  };
  auto done = finish(pa_context_get_server_info(c_, cb, &a), a.finished, timeout, cancel);
  if (!done) return std::unexpected(done.error());
  // With no recorded errno the error is PA_ERR_UNKNOWN rather than a success with no value.
  if (!a.value) return std::unexpected(make_error(a.error ? a.error : PA_ERR_UNKNOWN));
  return *a.value;
}

std::expected<SourceInfo, PulseError> Context::source_info(const std::string& name,
                                                           std::chrono::milliseconds timeout) {
  Answer<SourceInfo> a{this};
  auto cb = [](pa_context* c, const pa_source_info* i, int eol, void* userdata) {
    auto* a = static_cast<Answer<SourceInfo>*>(userdata);
    // Only the first item is kept if the server sends more than one.
    if (i && !a->value) a->value = source_from(i);
    a->note_end(c, eol);
  };
  auto done = finish(pa_context_get_source_info_by_name(c_, name.c_str(), cb, &a), a.finished, timeout, nullptr);
  if (!done) return std::unexpected(done.error());
  // A lookup that ended without an item and without an errno means no source has that name.
  if (!a.value) return std::unexpected(make_error(a.error ? a.error : PA_ERR_NOENTITY));
  return *a.value;
}

std::expected<std::vector<SourceInfo>, PulseError> Context::sources(std::chrono::milliseconds timeout) {
  Answer<std::vector<SourceInfo>> a{this};
  // The vector exists from the start, so a server with no sources yields an empty list instead of
  // an error.
  a.value.emplace();
  auto cb = [](pa_context* c, const pa_source_info* i, int eol, void* userdata) {
    auto* a = static_cast<Answer<std::vector<SourceInfo>>*>(userdata);
    if (i) a->value->push_back(source_from(i));
    a->note_end(c, eol);
  };
  auto done = finish(pa_context_get_source_info_list(c_, cb, &a), a.finished, timeout, nullptr);
  if (!done) return std::unexpected(done.error());
  // Any failure marker discards the items already collected.
  if (a.error) return std::unexpected(make_error(a.error));
  // The server lists in index order already; we do not rely on it.
  std::stable_sort(a.value->begin(), a.value->end(),
                   [](const SourceInfo& x, const SourceInfo& y) { return x.index < y.index; });
  return std::move(*a.value);
}

std::expected<SinkInfo, PulseError> Context::sink_info(const std::string& name, std::chrono::milliseconds timeout,
                                                       const std::atomic<bool>* cancel) {
  Answer<SinkInfo> a{this};
  auto cb = [](pa_context* c, const pa_sink_info* i, int eol, void* userdata) {
    auto* a = static_cast<Answer<SinkInfo>*>(userdata);
    // Only the first item is kept, as in source_info.
    if (i && !a->value) {
      a->value = SinkInfo{text_of(i->name), text_of(i->description), text_of(i->monitor_source_name),
                          i->sample_spec, i->channel_map};
    }
    a->note_end(c, eol);
  };
  auto done = finish(pa_context_get_sink_info_by_name(c_, name.c_str(), cb, &a), a.finished, timeout, cancel);
  if (!done) return std::unexpected(done.error());
  if (!a.value) return std::unexpected(make_error(a.error ? a.error : PA_ERR_NOENTITY));
  return *a.value;
}

}  // namespace qv::pulse
