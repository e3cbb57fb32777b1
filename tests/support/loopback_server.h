#pragma once
// An HTTP/1.1 server on 127.0.0.1 whose answers each test scripts: the stand-in for the local engine
// and the download servers. One thread per connection, one request per connection. Answers come
// from routes (method and path) or, for tests that write raw bytes, from one handler. Every request
// is logged. Stopping is bounded: waits end early and open connections are shut down.
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); }))
        return v;
    return std::nullopt;
  }
};

struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds pause_after{0};
};

// A body made piece by piece while it is sent, so a test can serve hundreds of MB without holding
// them: `piece(offset, max)` gives up to `max` bytes starting at `offset` (never empty before `size`).
struct GeneratedBody {
  uint64_t size = 0;
  std::function<std::string(uint64_t offset, size_t max)> piece;
};

struct HttpReply {
  enum class Framing { Length, Chunked, Close };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // instead of `body`, for large bodies served often
  Framing framing = Framing::Length;

  // Failure knobs.
  std::chrono::milliseconds head_delay{0};  // wait before the head
  std::vector<BodyPiece> pieces;            // instead of `body`: one write (one chunk) each, with pauses
  std::optional<GeneratedBody> generated;   // instead of `body`, without the knobs below
  std::optional<size_t> cut_after;          // send only this many body bytes (mid-chunk when chunked), then close
  bool stall_at_cut = false;                // at the cut (or after the head without one) hold the line open until stop
  bool never_answer = false;                // read the request, send nothing, hold the line until stop
  std::chrono::milliseconds trickle{0};     // send the whole answer, head included, a byte at a time with this
                                            // pause after each (`body`, its length announced)

  static HttpReply text(int status, std::string body, std::string content_type = "text/plain") {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
  }
  static HttpReply redirect(std::string location, int status = 302) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
  }
  // 200 and a chunked stream of `size` blanks made as they are sent, each counted in `sent`: a
  // program that streams without end, as far as a reader that must stop early can tell (bounded
  // only so that one reading on fails instead of filling the memory).
  static HttpReply endless(std::shared_ptr<std::atomic<uint64_t>> sent, uint64_t size = uint64_t{256} << 20) {
    HttpReply r;
    r.framing = Framing::Chunked;
    r.generated = GeneratedBody{size, [sent = std::move(sent)](uint64_t, size_t max) {
                                  *sent += max;
                                  return std::string(max, ' ');
                                }};
    return r;
  }
};

// An IPv4 address of this computer outside 127.0.0.0/8, on an interface that is up: where a
// redirect must never lead a plain-http download. nullopt when the computer has none.
inline std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    const in_addr ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(ip.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &ip, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// Raised once when a server stops; a handler's pauses end there. Read it as the flag it is.
class StopFlag : public std::atomic<bool> {
 public:
  StopFlag() : std::atomic<bool>(false) {}
  // Raises it and ends every pause; true when it was raised already.
  bool raise() {
    std::lock_guard<std::mutex> g(mu_);
    const bool was = exchange(true);
    raised_.notify_all();
    return was;
  }
  // Waits up to `d`, less once it is raised.
  void pause(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> g(mu_);
    raised_.wait_for(g, d, [&] { return load(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable raised_;
};

class LoopbackServer {
 public:
  using Route = std::function<HttpReply(const HttpRequest&)>;
  // The raw form: the handler writes the whole answer itself on `fd`.
  using Handler = std::function<void(int fd, const std::string& request, const StopFlag& stop)>;

  // `port` 0 takes any free one. A port may be taken again at once after a restart.
  explicit LoopbackServer(uint16_t port = 0) { start(port); }
  explicit LoopbackServer(Handler handler, uint16_t port = 0) : handler_(std::move(handler)) { start(port); }
  // The same server on another IPv4 address of this computer (see non_loopback_ipv4).
  LoopbackServer(std::string address, uint16_t port) : address_(std::move(address)) { start(port); }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // `path` is matched without the query; a path ending in "*" matches every path with that prefix.
  // Later routes win over earlier ones for the same request. Unrouted requests get 404.
  void route(std::string method, std::string path, Route r) {
    std::lock_guard<std::mutex> g(mu_);
    routes_.insert(routes_.begin(), RouteEntry{std::move(method), std::move(path), std::move(r)});
  }

  int port() const { return port_; }
  // False when the port could not be bound.
  bool listening() const { return listening_; }
  std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path = "/") const { return base() + path; }

  // Every connection accepted, answered or not.
  size_t connections() const { return connections_; }

  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  // Whether `n` requests have been logged within `limit`.
  bool await_requests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> g(mu_);
    return logged_.wait_for(g, limit, [&] { return log_.size() >= n; });
  }
  size_t count(std::string_view method, std::string_view path) const {
    std::lock_guard<std::mutex> g(mu_);
    return std::count_if(log_.begin(), log_.end(),
                         [&](const HttpRequest& r) { return r.method == method && r.path == path; });
  }

  // Ends every wait, shuts open connections and joins every thread. Idempotent.
  void stop() {
    if (stop_.raise()) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
  }

  // False when the other side has gone.
  static bool send_text(int fd, const std::string& s) { return send_all(fd, s, nullptr); }
  // Waits up to `d`, returning early when the server stops.
  static void pause(const StopFlag& stop, std::chrono::milliseconds d) { stop.pause(d); }

 private:
  struct RouteEntry {
    std::string method, path;
    Route route;
  };

  void start(uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    addr.sin_port = htons(port);
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listening_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 64) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> g(mu_);
      open_.insert(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string raw = read_request(fd);
    if (handler_) {
      handler_(fd, raw, stop_);
    } else {
      HttpRequest req = parse(raw);
      Route r;
      {
        std::lock_guard<std::mutex> g(mu_);
        log_.push_back(req);
        logged_.notify_all();
        for (const auto& e : routes_) {
          const bool prefix = !e.path.empty() && e.path.back() == '*';
          const bool hit = prefix ? req.path.starts_with(std::string_view(e.path).substr(0, e.path.size() - 1))
                                  : req.path == e.path;
          if (e.method == req.method && hit) {
            r = e.route;
            break;
          }
        }
      }
      answer(fd, r ? r(req) : HttpReply::text(404, "not found"));
    }
    std::lock_guard<std::mutex> g(mu_);
    open_.erase(fd);
    ::close(fd);
  }

  static std::string head_of(const HttpReply& reply, uint64_t length) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.framing == HttpReply::Framing::Length) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (reply.framing == HttpReply::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    return head + "Connection: close\r\n\r\n";
  }

  // Until the body ends or the other side goes away.
  void answer_generated(int fd, const HttpReply& reply) {
    const GeneratedBody& g = *reply.generated;
    if (!send_all(fd, head_of(reply, g.size), &stop_)) return;
    const bool chunked = reply.framing == HttpReply::Framing::Chunked;
    for (uint64_t at = 0; at < g.size;) {
      const std::string piece = g.piece(at, static_cast<size_t>(std::min<uint64_t>(g.size - at, 1 << 18)));
      if (piece.empty()) return;
      if (chunked && !send_all(fd, hex(piece.size()) + "\r\n" + piece + "\r\n", &stop_)) return;
      if (!chunked && !send_all(fd, piece, &stop_)) return;
      at += piece.size();
    }
    if (chunked) send_all(fd, "0\r\n\r\n", &stop_);
  }

  void answer(int fd, const HttpReply& reply) {
    if (reply.never_answer) return pause(stop_, std::chrono::hours(24));
    pause(stop_, reply.head_delay);
    if (stop_) return;
    if (reply.generated) return answer_generated(fd, reply);
    if (reply.trickle.count() > 0) {
      for (char c : head_of(reply, reply.body.size()) + reply.body) {
        if (!send_all(fd, std::string_view(&c, 1), &stop_)) return;
        pause(stop_, reply.trickle);
      }
      return;
    }

    struct View {
      std::string_view bytes;
      std::chrono::milliseconds pause_after;
    };
    std::vector<View> pieces;
    for (const auto& p : reply.pieces) pieces.push_back({p.bytes, p.pause_after});
    if (reply.pieces.empty()) {
      std::string_view body = reply.shared_body ? std::string_view(*reply.shared_body) : std::string_view(reply.body);
      // Large bodies go out in large writes; chunked ones in chunks of 64 KiB.
      const size_t step = reply.framing == HttpReply::Framing::Chunked ? 65536 : std::max<size_t>(body.size(), 1);
      for (size_t at = 0; at < body.size(); at += step) pieces.push_back({body.substr(at, step), {}});
    }
    size_t total = 0;
    for (const auto& p : pieces) total += p.bytes.size();

    if (!send_all(fd, head_of(reply, total), &stop_)) return;

    const bool chunked = reply.framing == HttpReply::Framing::Chunked;
    size_t budget = reply.cut_after.value_or(total);
    for (const auto& p : pieces) {
      if (p.bytes.empty()) continue;
      const size_t n = std::min(budget, p.bytes.size());
      if (chunked && !send_all(fd, hex(p.bytes.size()) + "\r\n", &stop_)) return;
      if (!send_all(fd, p.bytes.substr(0, n), &stop_)) return;
      budget -= n;
      if (n < p.bytes.size()) break;  // the cut
      if (chunked && !send_all(fd, "\r\n", &stop_)) return;
      pause(stop_, p.pause_after);
    }
    if (reply.stall_at_cut) return pause(stop_, std::chrono::hours(24));
    if (chunked && !reply.cut_after) send_all(fd, "0\r\n\r\n", &stop_);
  }

  static bool send_all(int fd, std::string_view data, const std::atomic<bool>* stop) {
    while (!data.empty()) {
      if (stop && *stop) return false;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static std::string hex(size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    do {
      s.insert(s.begin(), digits[n % 16]);
      n /= 16;
    } while (n);
    return s;
  }

  static const char* reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 301: return "Moved Permanently";
      case 302: return "Found";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }

  static HttpRequest parse(const std::string& raw) {
    HttpRequest req;
    const size_t head_end = raw.find("\r\n\r\n");
    std::string_view head = std::string_view(raw).substr(0, head_end);
    if (head_end != std::string::npos) req.body = raw.substr(head_end + 4);
    size_t eol = head.find("\r\n");
    std::string_view first = head.substr(0, eol);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 != std::string_view::npos && sp2 > sp1) {
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
    }
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return req;
  }

  static std::string read_request(int fd) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      auto end = req.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(req.substr(cl + 16));
        need = end + 4 + length;
      }
    }
    return req;
  }

  Handler handler_;
  std::string address_ = "127.0.0.1";
  std::atomic<size_t> connections_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  bool listening_ = false;
  StopFlag stop_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  std::vector<RouteEntry> routes_;
  std::vector<HttpRequest> log_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::test
