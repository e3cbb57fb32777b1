// The loopback test front: the program's core behind a small HTTP server on 127.0.0.1 instead of
// the window, so page tests can drive it from a headless browser. It serves the same embedded page
// and the same asset rule, takes commands as POST /__shell/invoke and sends answers and events on
// ONE Server-Sent-Events stream in the order they were queued. Every request needs the per-run
// token (header, cookie, or on the first page load the query) and our own Host header.
//
//   quenlivar_loopback_front [--test-hooks]
// prints "http://127.0.0.1:<port>/?token=<token>" and serves until its standard input closes.
// --test-hooks adds what only tests need: scripted dialog answers, injected events, the command
// "__test_emit_then_answer", the list of commands the page sent, and holding a command back
// (POST /__test/hold "name" keeps every such command from the program until POST /__test/release
// "name" hands them on in order) so a test can look at the page while the command is outstanding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "commands/commands.h"
#include "common/json.h"
#include "common/uuid.h"
#include "platform/asset_scope.h"
#include "platform/bridge_script.h"
#include "platform/embedded_files.h"
#include "platform/http_range.h"
#include "platform/mime.h"
#include "platform/page_channel.h"
#include "platform/paths.h"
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

struct HttpRequest {
  std::string method, target, path, query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool send_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<HttpRequest> read_request(int fd) {
  std::string buf;
  char chunk[4096];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 64 * 1024) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  HttpRequest r;
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  std::string version;
  first >> r.method >> r.target >> version;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[lower(line.substr(0, colon))] = value;
  }
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  size_t length = 0;
  if (auto cl = r.header("content-length"); !cl.empty()) length = std::stoul(cl);
  if (length > (1u << 20)) return std::nullopt;
  r.body = buf.substr(head_end + 4);
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(chunk, static_cast<size_t>(n));
  }
  r.body.resize(length);
  return r;
}

std::string status_line(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 206: return "206 Partial Content";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 416: return "416 Range Not Satisfiable";
    default: return std::to_string(status) + " Error";
  }
}

void respond(int fd, int status, const std::string& type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string head = "HTTP/1.1 " + status_line(status) + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
  send_all(fd, head + "\r\n" + body);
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

class Front {
 public:
  Front(std::shared_ptr<LoopbackShell> shell, bool hooks) : shell_(std::move(shell)), hooks_(hooks) {
    token_ = uuid_v4();
    token_.erase(std::remove(token_.begin(), token_.end(), '-'), token_.end());
  }

  int listen_on_loopback() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      return -1;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return port_;
  }
  const std::string& token() const { return token_; }

  void serve_forever() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([this, c] {
        try {
          handle(c);
        } catch (...) {
        }
        ::close(c);
      }).detach();
    }
  }

 private:
  bool authorised(const HttpRequest& r, bool page_load) const {
    if (r.header("x-quenlivar-token") == token_) return true;
    if (cookie_value(r.header("cookie"), "qv_token") == token_) return true;
    return page_load && query_value(r.query, "token") == token_;
  }

  void handle(int fd) {
    auto req = read_request(fd);
    if (!req) return;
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
    if (r.method == "GET" && r.path.rfind("/asset/", 0) == 0) return serve_asset(fd, r);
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
    if (hooks_) {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(Json{{"cmd", envelope->cmd}, {"args", envelope->args}});
    }
    Responder responder = shell_->channel.responder_for(envelope->id);
    if (envelope->cmd == kDialogOpenCommand) {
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
        serve_request_on_worker(handler(), std::move(request));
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
      return invoke_handler(req);
    };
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

  void serve_asset(int fd, const HttpRequest& r) {
    auto data = shell_->app_data_dir();
    auto resolved = resolve_asset(std::string_view(r.path).substr(7), {data, shell_->app_local_data_dir()});
    if (!resolved) {
      bool forbidden = resolved.error() == AssetRefusal::Forbidden;
      return respond(fd, forbidden ? 403 : 404, "text/plain", forbidden ? "forbidden" : "not found");
    }
    std::ifstream in(*resolved, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto range = parse_range(r.header("range"), bytes.size());
    std::string type = mime_for_path(resolved->string());
    if (range.kind == RangeAnswer::Unsatisfiable)
      return respond(fd, 416, type, "", {{"Content-Range", content_range(range, bytes.size())}});
    if (range.kind == RangeAnswer::Partial)
      return respond(fd, 206, type, bytes.substr(range.first, range.length()),
                     {{"Accept-Ranges", "bytes"}, {"Content-Range", content_range(range, bytes.size())}});
    respond(fd, 200, type, bytes, {{"Accept-Ranges", "bytes"}});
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
      for (auto& request : go) serve_request_on_worker(handler(), std::move(request));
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
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> generation_{0};
  std::mutex stream_mu_;                   // held by the one stream that drains the channel
  std::vector<PageMessage> undelivered_;  // drained, not yet seen by a page (under stream_mu_)
  std::mutex mu_;
  std::deque<Json> dialog_answers_;
  std::vector<Json> dialog_options_;
  std::vector<Json> sent_;                             // every command the page sent, in order
  std::map<std::string, std::vector<Request>> held_;  // commands held back, by name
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
  int port = front->listen_on_loopback();
  if (port < 0) {
    std::perror("listen");
    return 1;
  }
  std::thread([] { front->serve_forever(); }).detach();
  std::printf("http://127.0.0.1:%d/?token=%s\n", port, front->token().c_str());
  std::fflush(stdout);
  // Ends with its parent: the test holds our standard input open while it needs us.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::fflush(stderr);
  _exit(0);
}
