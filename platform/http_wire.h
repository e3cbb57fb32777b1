#pragma once
// The small HTTP/1.1 that our two servers on 127.0.0.1 speak (the window's media route and the
// loopback test front): one request per connection, read with size and time limits, answered with
// "Connection: close". Sockets are written with MSG_NOSIGNAL, so a page that went away costs an
// error, never SIGPIPE.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/files.h"

namespace qv {

struct HttpRequest {
  std::string method, target, path, query;    // target = path [ "?" query ]
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The header's value, or "" when it is missing; `name` in lower case.
  std::string header(const std::string& name) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The most a request head may hold, its blank line included.
inline constexpr std::size_t kMaxHttpHead = 64 * 1024;

// Where the head in `received` ends (just past its blank line), or npos while it is incomplete.
std::size_t http_head_end(std::string_view received);

// A request whose head (`head`, without its blank line) is complete; the body is not read. The
// error is the status to refuse it with: 400 for a broken request line, a header named twice that
// must be there once (Host, Content-Length), or a Content-Length that is not a number.
std::expected<HttpRequest, int> parse_http_head(std::string_view head);

struct HttpReadLimits {
  std::size_t max_body = 0;
  // For the whole request, head and body.
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  Clock* clock = &real_clock();
};

// Reads one request from `fd`. The error is the status to answer with: 400 (malformed, or a body
// shorter than its Content-Length when the peer stops sending), 408 (the time limit passed),
// 413 (a body past `max_body`), 431 (a head past kMaxHttpHead); or 0 when there is nobody to
// answer: the connection failed, or closed or stayed silent without sending a byte.
std::expected<HttpRequest, int> read_http_request(int fd, const HttpReadLimits& limits);

// How long a peer may take nothing of what is sent before a send gives up on it (none: wait as long
// as it takes), and whom to tell each time the peer takes some.
struct SendPace {
  std::optional<std::chrono::milliseconds> stall_limit;
  Clock* clock = &real_clock();
  std::function<void()> on_progress;
};

// Sends all of `data`; false once the peer is gone or has stalled past the pace's limit.
bool send_all(int fd, std::string_view data, const SendPace& pace = {});

// "206 Partial Content" and the like.
std::string http_status_line(int status);

// The status line, `headers`, "Connection: close" and the blank line.
bool send_http_head(int fd, int status, const HttpHeaders& headers, const SendPace& pace = {});

// A whole answer with a body in memory: the head (with Content-Type and Content-Length) and the body.
bool send_http_text(int fd, int status, std::string_view type, std::string_view body, const HttpHeaders& extra = {},
                    const SendPace& pace = {});

// Readies an answered connection for its close without losing the answer to a reset (which an
// unread body would cause): stops sending, then reads and drops what the peer still sends until it
// closes or `limit` passes.
void drain_after_answer(int fd, std::chrono::milliseconds limit, Clock& clock = real_clock());

// Drops a connection at once, with a reset: nothing queued for a peer that stopped reading stays
// behind in the system.
void cut_connection(UniqueFd fd);

}  // namespace qv
