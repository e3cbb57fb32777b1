#include "platform/window/media_route.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <thread>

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
  auto req = read_http_request(fd, {.time_limit = std::chrono::seconds(kRequestSeconds)});
  if (!req) {
    if (req.error() != 0) send_http_text(fd, req.error(), "text/plain", http_status_line(req.error()).substr(4));
    return;
  }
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
  auto listener = listen_on_loopback();
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<MediaRoute> route(new MediaRoute);
  route->shared_ = std::make_shared<Shared>();
  auto& s = *route->shared_;
  s.roots = std::move(roots);
  s.origin = std::move(page_origin);
  s.token = uuid_v4() + uuid_v4();
  s.token.erase(std::remove(s.token.begin(), s.token.end(), '-'), s.token.end());
  s.port = listener->port;
  auto acceptor = Acceptor::start(std::move(listener->socket), [shared = route->shared_](UniqueFd conn, int) {
    if (shared->connections.fetch_add(1) >= kMaxConnections) {
      shared->connections.fetch_sub(1);
      send_http_text(conn.get(), 503, "text/plain", "Busy");
      return;
    }
    std::thread([fd = std::move(conn), shared]() mutable {
      try {
        serve(fd.get(), *shared);
      } catch (...) {
      }
      fd.reset();
      shared->connections.fetch_sub(1);
    }).detach();
  });
  if (!acceptor) return std::unexpected(acceptor.error());
  route->acceptor_ = std::move(*acceptor);
  return route;
}

std::string MediaRoute::prefix() const {
  return "http://127.0.0.1:" + std::to_string(shared_->port) + "/" + shared_->token + "/";
}

int MediaRoute::port() const { return shared_->port; }

}  // namespace qv::window
