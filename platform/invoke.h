#pragma once
// A page command as the fronts hand it to the command handler: its name, its arguments and the
// responder that answers the page exactly once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"
#include "platform/shell.h"

namespace qv {

// Bytes sent instead of JSON arguments. Our bridge never sends them; the type exists so the rule
// "a raw payload rejects every command that reads an argument" holds and is testable.
struct RawPayload {
  std::vector<unsigned char> bytes;
};
using InvokeArgs = std::variant<Json, RawPayload>;

class Responder {
 public:
  // Called once, with true and the result or false and the rejection value.
  using Send = std::function<void(bool ok, Json value)>;
  // Called instead of `send` for a result already written as JSON text. A responder without it
  // gets such a result parsed into a tree.
  using SendText = std::function<void(JsonText text)>;
  explicit Responder(Send send, SendText send_text = {})
      : state_(std::make_shared<State>(std::move(send), std::move(send_text))) {}

  // Only the first answer reaches the page; later ones are dropped.
  void resolve(Json value) const { answer(true, std::move(value)); }
  void resolve(JsonText text) const {
    if (!state_->send_text) return resolve(Json::parse(text.view()));
    if (state_->answered.exchange(true)) return;
    state_->send_text(std::move(text));
  }
  void reject(Json value) const { answer(false, std::move(value)); }
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    State(Send s, SendText t) : send(std::move(s)), send_text(std::move(t)) {}
    Send send;
    SendText send_text;
    std::atomic<bool> answered{false};
  };
  void answer(bool ok, Json value) const {
    if (state_->answered.exchange(true)) return;
    if (state_->send) state_->send(ok, std::move(value));
  }
  std::shared_ptr<State> state_;
};

// Whatever the program takes for a request as it arrives (a place in a line), kept with the request
// and let go with its last holder, on every way the request ends.
struct ArrivalHold {
  virtual ~ArrivalHold() = default;
};

struct Request {
  std::string name;
  InvokeArgs args;
  Responder responder;
  AppHandle app;  // the shell that delivered it
  std::shared_ptr<ArrivalHold> held;  // what the arrival step took for it; mostly nothing
};

// The program's one receiver of page commands: true when it knows the name (it has then answered).
using InvokeHandler = std::function<bool(Request&)>;
// The program's step for each request as it arrives: on the thread that received it, in the order
// the page sent the requests, before the request's own thread starts. Requests served each on a
// thread of their own reach the program in any order; what must follow the page's order is taken
// here.
using ArrivalStep = std::function<void(Request&)>;

// The shell's own texts.
std::string command_not_found_text(const std::string& name);

// Runs the handler for one request on the calling thread and makes sure the page gets exactly one
// answer: an unknown name is rejected with command_not_found_text, an exception escaping the
// handler becomes the rejection with its message.
void serve_request(const InvokeHandler& handler, Request request) noexcept;

// Runs `arrive` on the request here, then hands it to a new detached thread that runs serve_request,
// so a long command blocks only its own thread. A thread that cannot be started, or an arrival step
// that throws, rejects the call with its text.
void serve_request_on_worker(InvokeHandler handler, Request request, const ArrivalStep& arrive = {}) noexcept;

}  // namespace qv
