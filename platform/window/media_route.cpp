#include "platform/window/media_route.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "common/uuid.h"
#include "platform/asset_answer.h"
#include "platform/http_wire.h"
#include "platform/serving_slots.h"

namespace qv::window {

struct MediaRoute::Shared {
  explicit Shared(MediaRouteOptions o) : options(std::move(o)), slots(options.max_serving, *options.clock) {}
  std::vector<std::filesystem::path> roots;
  std::string origin;
  std::string token;
  int port = 0;
  MediaRouteOptions options;
  ServingSlots slots;
};

namespace {

using namespace std::chrono_literals;

// Unsent bytes the system keeps for a peer: a little, so that a send moves on, and counts as
// progress, whenever the peer reads, rather than only once a deep buffer has drained.
constexpr int kUnsentLimit = 64 * 1024;

// A request served to its end, or cut short (by its peer, its stall or a newer request).
struct Served {
  UniqueFd fd;
  HttpRequest request;
  std::unique_ptr<ServingSlots::Place> place;
};

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A refusal, sent on the head reader's thread: a few hundred bytes into an empty socket buffer,
// never waited for.
void refuse(UniqueFd fd, int status, std::string_view text, const HttpHeaders& extra = {}) {
  send_http_text(fd.get(), status, "text/plain", text, extra, SendPace{.stall_limit = 0ms});
}

// "/<token>/<encoded path>": the encoded path, when the token is ours.
std::optional<std::string_view> file_part(std::string_view path, std::string_view token) {
  const auto slash = path.find('/', 1);
  if (path.empty() || path[0] != '/' || slash == std::string_view::npos || !same_secret(path.substr(1, slash - 1), token))
    return std::nullopt;
  return path.substr(slash + 1);
}

// Answers what needs no file and no serving thread; true when it did.
bool refused(UniqueFd& fd, const std::expected<HttpRequest, int>& req, const MediaRoute::Shared& s) {
  if (!req) {
    refuse(std::move(fd), req.error(), http_status_line(req.error()).substr(4));
  } else if (req->header("host") != "127.0.0.1:" + std::to_string(s.port)) {
    refuse(std::move(fd), 403, "Forbidden");
  } else if (req->method != "GET" && req->method != "HEAD") {
    refuse(std::move(fd), 405, "Method not allowed", {{"Allow", "GET, HEAD"}});
  } else if (!file_part(req->path, s.token)) {
    refuse(std::move(fd), 401, "Unauthorized");
  } else {
    return false;
  }
  return true;
}

// True when the whole answer went out.
bool serve(Served& job, const MediaRoute::Shared& s) {
  ::setsockopt(job.fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
  const HttpRequest& r = job.request;
  auto answer = answer_asset(*file_part(r.path, s.token), r.header("range"), s.roots);
  SendPace pace{.stall_limit = s.options.stall_limit, .clock = s.options.clock,
                .on_progress = [&job] { job.place->progress(); }};
  return send_asset_answer(job.fd.get(), answer, r.method == "HEAD",
                           {{"Access-Control-Allow-Origin", s.origin},
                            {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Range, Content-Length"}},
                           pace);
}

void on_head(const std::shared_ptr<MediaRoute::Shared>& s, UniqueFd fd, std::expected<HttpRequest, int> req) {
  if (refused(fd, req, *s)) return;
  auto place = s->slots.take(fd.get());
  auto job = std::make_shared<Served>(Served{std::move(fd), std::move(*req), std::move(place)});
  const bool started = s->options.start_thread([s, job] {
    bool whole = false;
    try {
      whole = serve(*job, *s);
    } catch (...) {
    }
    job->place.reset();  // before the descriptor goes, so no one shuts down a reused number
    if (whole) job->fd.reset();
    else cut_connection(std::move(job->fd));
  });
  if (!started) {
    job->place.reset();
    refuse(std::move(job->fd), 503, "Busy");
  }
}

}  // namespace

std::expected<std::unique_ptr<MediaRoute>, std::string> MediaRoute::start(std::vector<std::filesystem::path> roots,
                                                                           std::string page_origin,
                                                                           MediaRouteOptions options) {
  auto listener = listen_on_loopback();
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<MediaRoute> route(new MediaRoute);
  HeadReaderOptions head_options{.head_limit = options.head_limit, .max_waiting = options.max_waiting_heads,
                                 .clock = options.clock};
  route->shared_ = std::make_shared<Shared>(std::move(options));
  auto& s = *route->shared_;
  s.roots = std::move(roots);
  s.origin = std::move(page_origin);
  s.token = uuid_v4() + uuid_v4();
  s.token.erase(std::remove(s.token.begin(), s.token.end(), '-'), s.token.end());
  s.port = listener->port;
  auto heads = HeadReader::start(head_options, [shared = route->shared_](UniqueFd fd, std::expected<HttpRequest, int> r) {
    on_head(shared, std::move(fd), std::move(r));
  });
  if (!heads) return std::unexpected(heads.error());
  route->heads_ = std::move(*heads);
  auto acceptor = Acceptor::start(std::move(listener->socket),
                                  [heads = route->heads_.get()](UniqueFd conn, int) { heads->add(std::move(conn)); });
  if (!acceptor) return std::unexpected(acceptor.error());
  route->acceptor_ = std::move(*acceptor);
  return route;
}

MediaRoute::~MediaRoute() {
  acceptor_.reset();
  heads_.reset();
  if (shared_) shared_->slots.cut_all(std::chrono::seconds(10));
}

std::string MediaRoute::prefix() const {
  return "http://127.0.0.1:" + std::to_string(shared_->port) + "/" + shared_->token + "/";
}

int MediaRoute::port() const { return shared_->port; }

}  // namespace qv::window
