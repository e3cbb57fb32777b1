#pragma once
// The small HTTP/1.1 that our two servers on 127.0.0.1 speak (the window's media route and the
// loopback test front): one request per connection, read with a size limit, answered with
// "Connection: close". Sockets are written with MSG_NOSIGNAL, so a page that went away costs an
// error, never SIGPIPE.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct HttpRequest {
  std::string method, target, path, query;    // target = path [ "?" query ]
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The header's value, or "" when it is missing; `name` in lower case.
  std::string header(const std::string& name) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Reads one request from `fd`: a head of at most 64 KiB and a body of at most `max_body` bytes.
// nullopt for a closed or timed-out connection, or a request past those limits.
std::optional<HttpRequest> read_http_request(int fd, std::size_t max_body);

// Sends all of `data`; false once the peer is gone.
bool send_all(int fd, std::string_view data);

// "206 Partial Content" and the like.
std::string http_status_line(int status);

// The status line, `headers`, "Connection: close" and the blank line.
bool send_http_head(int fd, int status, const HttpHeaders& headers);

// A whole answer with a body in memory: the head (with Content-Type and Content-Length) and the body.
bool send_http_text(int fd, int status, std::string_view type, std::string_view body, const HttpHeaders& extra = {});

}  // namespace qv
