// The loopback test front: the program's core behind a small HTTP server on 127.0.0.1 instead of
// the window, so page tests can drive it from a headless browser. It serves the same embedded page
// and the same asset rule, takes commands as POST /__shell/invoke and sends answers and events on
// ONE Server-Sent-Events stream in the order they were queued. Every request needs the per-run
// token (header, cookie, or on the first page load the query) and our own Host header.
//
//   quenlivar_loopback_front [--test-hooks]
// prints "http://127.0.0.1:<port>/?token=<token>" and serves until its standard input closes.
// --test-hooks adds what only tests need: scripted dialog answers, injected events, the command
// "__test_emit_then_answer", the list of commands the page sent, holding a command back
// (POST /__test/hold "name" keeps every such command from the program until POST /__test/release
// "name" hands them on in order) so a test can look at the page while the command is outstanding,
// and failing a command (POST /__test/fail {"cmd", "error"}: the next such command is refused with
// that text and never reaches the program; each POST fails one more) so a test can show a view's
// error path without breaking the program underneath. With --test-hooks, QV_FRONT_PHYSICAL_MEMORY
// (bytes) stands in for the computer's memory in the preparation's choice of a first start's notes
// model, so a page test can be a small computer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "commands/commands.h"
#include "common/json.h"
#include "common/uuid.h"
#include "platform/acceptor.h"
#include "platform/asset_answer.h"
#include "platform/asset_scope.h"
#include "platform/bridge_script.h"
#include "platform/embedded_files.h"
#include "platform/http_wire.h"
#include "platform/page_channel.h"
#include "platform/paths.h"
#include "qv_config/app_config.h"
#include "runtime/local_runtime.h"
#include "startup.h"

namespace qv {
namespace {

class LoopbackShell final : public Shell {
 public:
  PageChannel channel;
  void emit(const std::string& event, const Json& payload) override { channel.emit(event, payload); }
  void emit_text(const std::string& event, JsonText payload) override { channel.emit_text(event, std::move(payload)); }
  std::filesystem::path app_data_dir() const override { return default_app_data_dir(); }
  std::filesystem::path resource_dir() const override { return executable_dir(); }
  // No file manager here: the path is recorded (GET /__test/opened) and the opener succeeds.
  std::expected<void, std::string> open_path(const std::string& path) override {
    std::lock_guard<std::mutex> g(mu);
    opened.push_back(path);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

// Every answer of the test front is fresh: the page must never see an earlier run's.
void respond(int fd, int status, const std::string& type, const std::string& body, HttpHeaders extra = {}) {
  extra.emplace_back("Cache-Control", "no-store");
  send_http_text(fd, status, type, body, extra);
}

std::string query_value(const std::string& query, const std::string& key) {
  std::istringstream in(query);
  std::string part;
  while (std::getline(in, part, '&')) {
    auto eq = part.find('=');
    if (part.substr(0, eq) == key && eq != std::string::npos) return percent_decode(part.substr(eq + 1)).value_or("");
  }
  return "";
}

std::string cookie_value(const std::string& cookies, const std::string& key) {
  std::istringstream in(cookies);
  std::string part;
  while (std::getline(in, part, ';')) {
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  }
  return "";
}

// A command envelope is far smaller; a body past this is refused with 413.
constexpr std::size_t kMaxBody = 1u << 20;
// How long a refused request's unread body is taken in before its connection closes.
constexpr std::chrono::milliseconds kDrainLimit{2000};

class Front {
 public:
  Front(std::shared_ptr<LoopbackShell> shell, bool hooks) : shell_(std::move(shell)), hooks_(hooks) {
    token_ = uuid_v4();
    token_.erase(std::remove(token_.begin(), token_.end(), '-'), token_.end());
  }

  // Serves every connection on a thread of its own until the process ends.
  std::expected<int, std::string> start() {
    auto listener = listen_on_loopback();
    if (!listener) return std::unexpected(listener.error());
    port_ = listener->port;
    auto acceptor = Acceptor::start(std::move(listener->socket), [this](UniqueFd conn, int) {
      std::thread([this, fd = std::move(conn)] {
        try {
          handle(fd.get());
        } catch (...) {
        }
      }).detach();
    });
    if (!acceptor) return std::unexpected(acceptor.error());
    acceptor_ = std::move(*acceptor);
    return port_;
  }
  const std::string& token() const { return token_; }

 private:
  bool authorised(const HttpRequest& r, bool page_load) const {
    if (r.header("x-quenlivar-token") == token_) return true;
    if (cookie_value(r.header("cookie"), "qv_token") == token_) return true;
    return page_load && query_value(r.query, "token") == token_;
  }

  void handle(int fd) {
    auto req = read_http_request(fd, {.max_body = kMaxBody});
    if (!req) {
      // Every request gets its status; only a connection that sent nothing goes without one.
      if (req.error() == 0) return;
      respond(fd, req.error(), "text/plain", http_status_line(req.error()).substr(4));
      return drain_after_answer(fd, kDrainLimit);
    }
    const auto& r = *req;
    std::string host = r.header("host");
    if (host != "127.0.0.1:" + std::to_string(port_) && host != "localhost:" + std::to_string(port_)) {
      respond(fd, 403, "text/plain", "foreign host");
      return;
    }
    bool page_load = r.method == "GET" && (r.path == "/" || r.path == "/index.html");
    if (!authorised(r, page_load)) {
      respond(fd, 401, "text/plain", "missing or wrong token");
      return;
    }
    if (page_load) return serve_index(fd);
    if (r.method == "POST" && r.path == "/__shell/invoke") return invoke(fd, r);
    if (r.method == "GET" && r.path == "/__shell/events") return stream_events(fd);
    if ((r.method == "GET" || r.method == "HEAD") && r.path.rfind("/asset/", 0) == 0) return serve_asset(fd, r);
    if (hooks_ && r.path.rfind("/__test/", 0) == 0) return test_hook(fd, r);
    if (r.method == "GET") {
      auto file = lookup_page_file(embedded_page_files(), r.path);
      if (!file) return respond(fd, 404, "text/plain", "not found");
      return respond(fd, 200, file->mime, file->bytes);
    }
    respond(fd, 404, "text/plain", "not found");
  }

  void serve_index(int fd) {
    auto file = lookup_page_file(embedded_page_files(), "/index.html");
    if (!file) return respond(fd, 404, "text/plain", "not found");
    // The bridge goes in before any page script, as the window's document-start script does.
    std::string html = file->bytes;
    std::string script = "<script>" + loopback_bridge_script(token_) + "</script>";
    auto head = html.find("<head>");
    html.insert(head == std::string::npos ? 0 : head + 6, script);
    respond(fd, 200, "text/html; charset=utf-8", html,
            {{"Set-Cookie", "qv_token=" + token_ + "; Path=/; HttpOnly; SameSite=Strict"}});
  }

  void invoke(int fd, const HttpRequest& r) {
    auto envelope = parse_envelope(r.body);
    if (!envelope) return respond(fd, 400, "text/plain", envelope.error());
    std::optional<Json> failure;
    if (hooks_) {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(Json{{"cmd", envelope->cmd}, {"args", envelope->args}});
      if (auto it = failures_.find(envelope->cmd); it != failures_.end()) {
        failure = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) failures_.erase(it);
      }
    }
    Responder responder = shell_->channel.responder_for(envelope->id);
    if (failure) {
      responder.reject(std::move(*failure));
    } else if (envelope->cmd == kDialogOpenCommand) {
      std::lock_guard<std::mutex> g(mu_);
      dialog_options_.push_back(envelope->args);
      Json answer = nullptr;
      if (!dialog_answers_.empty()) {
        answer = dialog_answers_.front();
        dialog_answers_.pop_front();
      }
      responder.resolve(answer);
    } else {
      Request request{envelope->cmd, std::move(envelope->args), responder, shell_};
      std::unique_lock<std::mutex> g(mu_);
      if (held_.contains(request.name)) {
        held_[request.name].push_back(std::move(request));
      } else {
        g.unlock();
        serve_request_on_worker(handler(), std::move(request), on_request_arrival);
      }
    }
    respond(fd, 200, "application/json", Json{{"id", envelope->id}}.dump());
  }

  InvokeHandler handler() const {
    return [hooks = hooks_](Request& req) {
      if (hooks && req.name == "__test_emit_then_answer") {
        // An event emitted just before the answer: the page must see it first.
        req.app->emit("probe", Json{{"step", "event"}});
        req.responder.resolve(Json("answer"));
        return true;
      }
      if (hooks && req.name == "prepare_local_runtime")
        if (auto memory = std::getenv("QV_FRONT_PHYSICAL_MEMORY")) return prepare_with_memory(req, std::stoull(memory));
      return invoke_handler(req);
    };
  }

  // The preparation command as the program runs it, on a computer with `bytes` of memory.
  static bool prepare_with_memory(Request& req, uint64_t bytes) {
    const auto& table = command_table();
    auto entry = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return req.name == e.name; });
    std::vector<ArgValue> args;
    for (const auto& rule : entry->args) {
      auto value = read_argument(req.args, rule, req.name);
      if (!value) {
        req.responder.reject(error_to_json_value(value.error()));
        return true;
      }
      args.push_back(std::move(*value));
    }
    LocalRuntimeSteps steps;
    steps.memory = [bytes] { return std::optional<uint64_t>(bytes); };
    auto done = prepare_local_runtime(req.app, req.app->state()->data_dir, std::get<bool>(args[0]),
                                      std::get<std::optional<std::string>>(args[1]), steps);
    if (done) req.responder.resolve(nullptr);
    else req.responder.reject(error_to_json_value(done.error()));
    return true;
  }

  // One stream drains the channel at a time; a newer one (the page reloaded) waits for the older
  // to leave. Whatever a stream drained but could not hand to its page (the page left, or a newer
  // stream took over meanwhile) goes to the next stream first, so no answer is lost to a page that
  // is gone and the order stays.
  void stream_events(int fd) {
    int generation = ++generation_;
    std::lock_guard<std::mutex> one(stream_mu_);
    if (generation != generation_.load()) return;
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                      "Connection: keep-alive\r\n\r\n: open\n\n"))
      return;
    std::vector<PageMessage> batch = std::move(undelivered_);
    undelivered_.clear();
    for (;;) {
      if (batch.empty()) batch = shell_->channel.wait_and_drain(std::chrono::milliseconds(200));
      if (generation != generation_.load() || peer_closed(fd)) {
        undelivered_ = std::move(batch);
        return;
      }
      // A batch goes out in pieces: a large answer is never copied whole into the frame.
      auto send = [fd](std::string_view piece) { return send_all(fd, piece); };
      bool sent = batch.empty() ? send(": ping\n\n")
                                : send("data: ") && PageChannel::encode_to(batch, send) && send("\n\n");
      if (!sent) {
        undelivered_ = std::move(batch);
        return;
      }
      batch.clear();
    }
  }

  // The page closed its end: a send would still succeed once, into a connection nobody reads.
  static bool peer_closed(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // The window's rule and scope, answered by the same function.
  void serve_asset(int fd, const HttpRequest& r) {
    const std::vector<std::string> scope(config::kAssetScope.begin(), config::kAssetScope.end());
    auto roots = scope_roots(scope, shell_->app_data_dir(), shell_->app_local_data_dir());
    if (!roots) return respond(fd, 500, "text/plain", roots.error());
    auto answer = answer_asset(std::string_view(r.path).substr(7), r.header("range"), *roots);
    send_asset_answer(fd, answer, r.method == "HEAD", {{"Cache-Control", "no-store"}});
  }

  void test_hook(int fd, const HttpRequest& r) {
    if (r.method == "POST" && r.path == "/__test/dialog") {
      auto value = parse_strict(r.body);
      if (!value) return respond(fd, 400, "text/plain", value.error());
      std::lock_guard<std::mutex> g(mu_);
      dialog_answers_.push_back(*value);
      return respond(fd, 200, "application/json", "null");
    }
    if (r.method == "GET" && r.path == "/__test/dialog-options") {
      std::lock_guard<std::mutex> g(mu_);
      Json list = Json::array();
      for (const auto& o : dialog_options_) list.push_back(o);
      return respond(fd, 200, "application/json", list.dump());
    }
    if (r.method == "POST" && r.path == "/__test/emit") {
      auto value = parse_strict(r.body);
      if (!value || !value->is_object() || !value->contains("event") || !(*value)["event"].is_string())
        return respond(fd, 400, "text/plain", "expected {event, payload}");
      shell_->emit((*value)["event"].get<std::string>(), value->value("payload", Json()));
      return respond(fd, 200, "application/json", "null");
    }
    if (r.method == "GET" && r.path == "/__test/commands") {
      std::lock_guard<std::mutex> g(mu_);
      return respond(fd, 200, "application/json", Json(sent_).dump());
    }
    if (r.method == "POST" && (r.path == "/__test/hold" || r.path == "/__test/release")) {
      auto name = parse_strict(r.body);
      if (!name || !name->is_string()) return respond(fd, 400, "text/plain", "expected a command name");
      std::vector<Request> go;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (r.path == "/__test/hold") {
          held_.try_emplace(name->get<std::string>());
        } else if (auto it = held_.find(name->get<std::string>()); it != held_.end()) {
          go = std::move(it->second);
          held_.erase(it);
        }
      }
      for (auto& request : go) serve_request_on_worker(handler(), std::move(request), on_request_arrival);
      return respond(fd, 200, "application/json", "null");
    }
    if (r.method == "POST" && r.path == "/__test/fail") {
      auto value = parse_strict(r.body);
      if (!value || !value->is_object() || !value->contains("cmd") || !(*value)["cmd"].is_string() ||
          !value->contains("error") || !(*value)["error"].is_string())
        return respond(fd, 400, "text/plain", "expected {cmd, error}");
      std::lock_guard<std::mutex> g(mu_);
      failures_[(*value)["cmd"].get<std::string>()].push_back((*value)["error"]);
      return respond(fd, 200, "application/json", "null");
    }
    if (r.method == "GET" && r.path == "/__test/opened") {
      std::lock_guard<std::mutex> g(shell_->mu);
      return respond(fd, 200, "application/json", Json(shell_->opened).dump());
    }
    respond(fd, 404, "text/plain", "not found");
  }

  std::shared_ptr<LoopbackShell> shell_;
  bool hooks_;
  std::string token_;
  std::unique_ptr<Acceptor> acceptor_;
  int port_ = 0;
  std::atomic<int> generation_{0};
  std::mutex stream_mu_;                   // held by the one stream that drains the channel
  std::vector<PageMessage> undelivered_;  // drained, not yet seen by a page (under stream_mu_)
  std::mutex mu_;
  std::deque<Json> dialog_answers_;
  std::vector<Json> dialog_options_;
  std::vector<Json> sent_;                             // every command the page sent, in order
  std::map<std::string, std::vector<Request>> held_;  // commands held back, by name
  std::map<std::string, std::deque<Json>> failures_;  // refusals for the next commands, by name
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  bool hooks = argc > 1 && std::string(argv[1]) == "--test-hooks";
  auto shell = std::make_shared<qv::LoopbackShell>();
  if (auto ok = qv::setup_app(shell); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  static qv::Front* front = new qv::Front(shell, hooks);
  auto port = front->start();
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%d/?token=%s\n", *port, front->token().c_str());
  std::fflush(stdout);
  // Ends with its parent: the test holds our standard input open while it needs us.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::fflush(stderr);
  _exit(0);
}
