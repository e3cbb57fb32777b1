/*
 * Queues answers and events bound for the page, encodes batches of them as one JSON array, and
 * parses the page's command envelopes. Pushers and the reader share one mutex; the reader takes
 * everything at once with drain or wait_and_drain. Responders remember the page generation current
 * when they were made, and new_page advances it and empties the queue, so answers for a replaced
 * page are dropped when pushed.
 */
#include "platform/page_channel.h"

#include <condition_variable>

namespace qv {

namespace {

// One message of a batch, as the tree of it would dump, with a text put in place of its value.
bool encode_item(const PageMessage& m, const std::function<bool(std::string_view)>& sink) {
  Json item = Json::object();
  switch (m.kind) {
    case PageMessage::Resolve:
    case PageMessage::Reject:
      item["kind"] = m.kind == PageMessage::Resolve ? "resolve" : "reject";
      item["id"] = m.id;
      if (!m.text) item["value"] = m.value;
      break;
    case PageMessage::Event:
      item["kind"] = "event";
      item["event"] = m.event;
      if (!m.text) item["payload"] = m.value;
      break;
  }
  // With pre-written text the object is dumped without its value, then its closing brace becomes a
  // comma and the key is appended; the object always holds kind, so the comma follows a member.
  std::string head = dump_json(item);
  if (!m.text) return sink(head);
  head.back() = ',';
  head += m.kind == PageMessage::Event ? "\"payload\":" : "\"value\":";
  // A sink returning false stops the remaining pieces, and the false reaches the caller.
  return sink(head) && sink(m.text->view()) && sink("}");
}

}  // namespace

void PageChannel::push_for(PageMessage message, std::optional<std::uint64_t> page) {
  // Encodes the message as a one-element array on the pushing thread and releases its tree and
  // text, so only the encoded form stays queued.
  if (encoding_ == Encoding::OnPush) {
    message.encoded.reserve(message.text ? message.text->size() + 128 : 0);  // one copy, never regrown
    message.encoded.push_back('[');
    encode_item(message, [&](std::string_view piece) {
      message.encoded.append(piece);
      return true;
    });
    message.encoded += ']';
    message.value = Json();
    message.text.reset();
  }
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Checked under the lock, so a stale answer cannot slip in after new_page has cleared the
    // queue.
    if (page && *page != page_) return;
    was_empty = queue_.empty();
    queue_.push_back(std::move(message));
  }
  cv_.notify_all();
  // The wake callback fires only when the queue goes from empty to non-empty, outside the lock;
  // one wake covers a burst until the next drain.
  if (was_empty && wake_) wake_();
}

void PageChannel::emit(const std::string& event, const Json& payload) {
  push(PageMessage{PageMessage::Event, 0, event, payload});
}

void PageChannel::emit_text(const std::string& event, JsonText payload) {
  push(PageMessage{PageMessage::Event, 0, event, {}, std::move(payload)});
}

Responder PageChannel::responder_for(std::uint64_t id) {
  std::uint64_t page;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Read once, so every answer through this responder is tied to the page that sent the command.
    page = page_;
  }
  return Responder(
      [this, id, page](bool ok, Json value) {
        push_for(PageMessage{ok ? PageMessage::Resolve : PageMessage::Reject, id, {}, std::move(value)}, page);
      },
      [this, id, page](JsonText text) { push_for(PageMessage{PageMessage::Resolve, id, {}, {}, std::move(text)}, page); });
}

void PageChannel::new_page() {
  std::deque<PageMessage> dropped;  // freed after the lock: a listing may be tens of megabytes
  std::lock_guard<std::mutex> g(mu_);
  ++page_;
  // The old messages move into dropped, declared before g, so they are destroyed after the lock is
  // released.
  dropped.swap(queue_);
}

std::vector<PageMessage> PageChannel::drain() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<PageMessage> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::vector<PageMessage> PageChannel::wait_and_drain(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  // Gives an empty vector when the timeout passes with nothing queued.
  cv_.wait_for(g, timeout, [&] { return !queue_.empty(); });
  std::vector<PageMessage> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::string PageChannel::encode(const std::vector<PageMessage>& batch) {
  std::string out;
  encode_to(batch, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

bool PageChannel::encode_to(const std::vector<PageMessage>& batch,
                            const std::function<bool(std::string_view)>& sink) {
  if (!sink("[")) return false;
  for (size_t i = 0; i < batch.size(); ++i)
    if ((i > 0 && !sink(",")) || !encode_item(batch[i], sink)) return false;
  return sink("]");
}

std::expected<Envelope, std::string> parse_envelope(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected("unreadable command envelope: " + parsed.error());
  Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("command envelope is not an object"));
  auto id = j.find("id");
  // A negative or fractional id is not an unsigned number and is rejected.
  if (id == j.end() || !id->is_number_unsigned())
    return std::unexpected(std::string("command envelope has no id"));
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return std::unexpected(std::string("command envelope has no name"));
  Envelope e;
  e.id = id->get<std::uint64_t>();
  e.cmd = std::move(cmd->get_ref<std::string&>());
  // Moved, not copied: the arguments are the page's, and a copy walks the whole tree again.
  auto args = j.find("args");
  // A command with no args gets an empty object.
  e.args = args == j.end() ? Json::object() : std::move(*args);
  return e;
}

}  // namespace qv
