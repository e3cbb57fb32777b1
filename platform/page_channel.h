#pragma once
// The one ordered road from the program to the page. Command answers and events are queued here
// in the order they happen, from any thread, and a front drains the queue in that order (the
// window on its main thread, the loopback front on its event stream). So an event emitted before
// a command's answer always reaches the page before it. The queue is unbounded: emitting never
// waits for the page.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/invoke.h"

namespace qv {

struct PageMessage {
  enum Kind { Resolve, Reject, Event } kind = Event;
  std::uint64_t id = 0;   // the call's id for Resolve and Reject
  std::string event;      // the event's name
  Json value;             // the result, rejection value or payload
  std::optional<JsonText> text;  // instead of `value`: the result or payload as JSON text
  // With Encoding::OnPush: the message as the page's text of a batch of one (encode({message})),
  // made on the pushing thread; `value` and `text` are then released.
  std::string encoded;
};

class PageChannel {
 public:
  // When a message becomes the page's JSON text: when a front drains it (the loopback front, which
  // streams it out in pieces), or at once on the thread that pushes it (the window, whose main
  // thread then only hands the texts on: a listing is tens of megabytes).
  enum class Encoding { OnDrain, OnPush };

  // `wake` runs (on the pushing thread, without our lock) when the queue turns non-empty; the front
  // then schedules a drain. It must not block.
  explicit PageChannel(std::function<void()> wake = {}, Encoding encoding = Encoding::OnDrain)
      : wake_(std::move(wake)), encoding_(encoding) {}

  void push(PageMessage message) { push_for(std::move(message), std::nullopt); }
  void emit(const std::string& event, const Json& payload);
  void emit_text(const std::string& event, JsonText payload);
  // A responder whose answer joins this queue under the page's call id, unless the page that made
  // the call has been loaded again since.
  Responder responder_for(std::uint64_t id);
  // The page is loaded anew (its process ended): what is queued is dropped, and so is every later
  // answer to a call of the page before, which would otherwise settle the new page's call of the
  // same id (its ids count from 1 again). Nothing that pushes ever waits for a page.
  void new_page();

  // Everything queued so far, oldest first.
  std::vector<PageMessage> drain();
  // Waits up to `timeout` for something to drain; empty when nothing came.
  std::vector<PageMessage> wait_and_drain(std::chrono::milliseconds timeout);

  // The batch as compact JSON text in UTF-8, which the page's bridge reads with JSON.parse:
  // [{"kind":"resolve","id":1,"value":…}, {"kind":"event","event":"x","payload":…}, …]. A result
  // or payload given as text goes in byte for byte; a tree goes in as dump_json writes it, which is
  // the same bytes. Never script source: the page evaluates none of it.
  static std::string encode(const std::vector<PageMessage>& batch);
  // The same text handed to `sink` in consecutive pieces, so a large answer is never copied
  // whole; stops early when the sink answers false.
  static bool encode_to(const std::vector<PageMessage>& batch, const std::function<bool(std::string_view)>& sink);

 private:
  // Drops `message` when `page` is given and is no longer the page shown.
  void push_for(PageMessage message, std::optional<std::uint64_t> page);

  std::function<void()> wake_;
  Encoding encoding_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PageMessage> queue_;
  std::uint64_t page_ = 0;  // how many times the page was loaded anew
};

// One command envelope from the page: {"id": n, "cmd": "...", "args": {...}}.
struct Envelope {
  std::uint64_t id = 0;
  std::string cmd;
  Json args;
};
// The error names what is wrong with the envelope.
std::expected<Envelope, std::string> parse_envelope(std::string_view text);

}  // namespace qv
