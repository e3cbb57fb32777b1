#include "platform/window/media_route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/io_error.h"
#include "common/uuid.h"
#include "platform/asset_answer.h"
#include "platform/http_wire.h"

namespace qv::window {

struct MediaRoute::Shared {
  std::vector<std::filesystem::path> roots;
  std::string origin;
  std::string token;
  int port = 0;
  std::atomic<int> connections{0};
};

namespace {

// A request whose head has not arrived by then is dropped: an idle connection holds no thread.
constexpr int kRequestSeconds = 10;

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void serve(int fd, const MediaRoute::Shared& s) {
  timeval limit{kRequestSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto req = read_http_request(fd, 0);
  if (!req) return;
  const auto& r = *req;
  if (r.header("host") != "127.0.0.1:" + std::to_string(s.port)) {
    send_http_text(fd, 403, "text/plain", "Forbidden");
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    send_http_text(fd, 405, "text/plain", "Method not allowed", {{"Allow", "GET, HEAD"}});
    return;
  }
  // "/<token>/<encoded path>"
  std::string_view path = r.path;
  auto slash = path.find('/', 1);
  if (path.empty() || path[0] != '/' || slash == std::string_view::npos ||
      !same_secret(path.substr(1, slash - 1), s.token)) {
    send_http_text(fd, 401, "text/plain", "Unauthorized");
    return;
  }
  auto answer = answer_asset(path.substr(slash + 1), r.header("range"), s.roots);
  send_asset_answer(fd, answer, r.method == "HEAD",
                    {{"Access-Control-Allow-Origin", s.origin},
                     {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Range, Content-Length"}});
}

}  // namespace

std::expected<std::unique_ptr<MediaRoute>, std::string> MediaRoute::start(std::vector<std::filesystem::path> roots,
                                                                           std::string page_origin) {
  std::unique_ptr<MediaRoute> route(new MediaRoute);
  route->shared_ = std::make_shared<Shared>();
  auto& s = *route->shared_;
  s.roots = std::move(roots);
  s.origin = std::move(page_origin);
  s.token = uuid_v4() + uuid_v4();
  s.token.erase(std::remove(s.token.begin(), s.token.end(), '-'), s.token.end());

  route->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!route->listener_) return std::unexpected(io_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(route->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(route->listener_.get(), 64) != 0 ||
      ::getsockname(route->listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(io_error_text(errno));
  s.port = ntohs(addr.sin_port);
  route->wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!route->wake_) return std::unexpected(io_error_text(errno));
  route->acceptor_ = std::thread([r = route.get()] { r->accept_loop(); });
  return route;
}

MediaRoute::~MediaRoute() {
  if (acceptor_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    acceptor_.join();
  }
}

std::string MediaRoute::prefix() const {
  return "http://127.0.0.1:" + std::to_string(shared_->port) + "/" + shared_->token + "/";
}

int MediaRoute::port() const { return shared_->port; }

void MediaRoute::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    if (shared_->connections.fetch_add(1) >= kMaxConnections) {
      shared_->connections.fetch_sub(1);
      send_http_text(conn.get(), 503, "text/plain", "Busy");
      continue;
    }
    std::thread([fd = std::move(conn), s = shared_]() mutable {
      try {
        serve(fd.get(), *s);
      } catch (...) {
      }
      fd.reset();
      s->connections.fetch_sub(1);
    }).detach();
  }
}

}  // namespace qv::window
