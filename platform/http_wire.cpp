/*
 * Implements the wire side of the one-request HTTP servers: finding and parsing a request head,
 * reading head and body under one deadline with size limits, and writing answers. Reads go through
 * readable_by, which polls against a deadline on the given clock, and then through receive_some.
 * Writes go through send_all, which picks the blocking loop or the loop paced by a stall limit.
 * After answering, a caller either drains the connection or cuts it with a reset.
 */
#include "platform/http_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <sstream>

namespace qv {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether `text` is a whole decimal number that fits, as Content-Length must be.
std::optional<std::size_t> decimal(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow, any sign, trailing text or an empty text all fail: "12a" and "-1" are not lengths.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Waits until `fd` has something to read (or has failed or closed) before `deadline`.
bool readable_by(int fd, Clock::SteadyTime deadline, Clock& clock) {
  for (;;) {
    const auto now = clock.steady_now();
    // This is checked each round because a timed-out poll comes back here; the deadline, not the
    // poll, ends the wait.
    if (now >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(clock.poll_timeout(deadline - now).count()));
    // A poll failure counts as readable, so the recv that follows reports the failure.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

// One read into `into`: the byte count, 0 when the peer closed, -1 when the connection failed.
ssize_t receive_some(int fd, std::string& into, std::size_t at_most) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, at_most), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) into.append(chunk, static_cast<std::size_t>(n));
    return n;
  }
}

bool send_blocking(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Never blocks in send: waits for room with a deadline that every byte the peer takes moves on.
bool send_paced(int fd, std::string_view data, const SendPace& pace) {
  Clock& clock = *pace.clock;
  // The stall limit counts from the last progress: a slow peer that keeps taking bytes never runs
  // out of time.
  auto deadline = clock.steady_now() + *pace.stall_limit;
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      deadline = clock.steady_now() + *pace.stall_limit;
      if (pace.on_progress) pace.on_progress();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only a full socket buffer is worth waiting for; any other error ends the send.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto now = clock.steady_now();
    if (now >= deadline) return false;
    // The poll's result is not checked. The next send shows whether room opened, and the deadline
    // check above ends the wait.
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(clock.poll_timeout(deadline - now).count()));
  }
  return true;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  // The lookup is exact, so a name in another case is never found.
  return it == headers.end() ? "" : it->second;
}

std::size_t http_head_end(std::string_view received) {
  const auto blank = received.find("\r\n\r\n");
  // For "GET / HTTP/1.1\r\n\r\n" the blank line starts at 14, and this returns 18, the whole text.
  return blank == std::string_view::npos ? blank : blank + 4;
}

std::expected<HttpRequest, int> parse_http_head(std::string_view text) {
  constexpr int kBad = 400;
  HttpRequest r;
  std::istringstream head{std::string(text)};
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  std::string version;
  // Reading with >> drops the line's trailing "\r" along with other whitespace; a missing version
  // is accepted.
  first >> r.method >> r.target >> version;
  if (r.method.empty() || r.target.empty()) return std::unexpected(kBad);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    // A line without a colon is skipped, not refused.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    const std::string name = lower(line.substr(0, colon));
    // Two of these leave it open which one counts, and a check may read another than the server.
    if ((name == "host" || name == "content-length") && r.headers.contains(name)) return std::unexpected(kBad);
    // Any other repeated header keeps its last value.
    r.headers[name] = value;
  }
  // A Content-Length that is present but not a number is refused here, so later code can read a
  // failed decimal() as a missing header.
  if (r.headers.contains("content-length") && !decimal(r.header("content-length"))) return std::unexpected(kBad);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  return r;
}

std::expected<HttpRequest, int> read_http_request(int fd, const HttpReadLimits& limits) {
  Clock& clock = *limits.clock;
  const auto deadline = clock.steady_now() + limits.time_limit;
  std::string buf;
  std::size_t end;
  // One deadline covers both loops, the head and the body.
  while ((end = http_head_end(buf)) == std::string::npos) {
    if (buf.size() >= kMaxHttpHead) return std::unexpected(431);
    // A connection that stayed silent without a byte gets 0, as there is nobody to answer; one
    // that stopped partway gets 408.
    if (!readable_by(fd, deadline, clock)) return std::unexpected(buf.empty() ? 0 : 408);
    // The cap keeps buf at no more than kMaxHttpHead + 3 bytes; a head that then ends past the
    // limit gets 431 below.
    const ssize_t n = receive_some(fd, buf, kMaxHttpHead - buf.size() + 3);
    if (n <= 0) return std::unexpected(n == 0 && !buf.empty() ? 400 : 0);
  }
  if (end > kMaxHttpHead) return std::unexpected(431);
  auto r = parse_http_head(std::string_view(buf).substr(0, end - 4));
  if (!r) return r;
  const std::size_t length = decimal(r->header("content-length")).value_or(0);
  // This is checked before any body byte is read, so an oversized body costs no memory.
  if (length > limits.max_body) return std::unexpected(413);
  // Bytes that arrived along with the head already belong to the body.
  r->body = buf.substr(end);
  while (r->body.size() < length) {
    if (!readable_by(fd, deadline, clock)) return std::unexpected(408);
    // Only what the body still lacks is asked for, so nothing past it is read from the socket.
    const ssize_t n = receive_some(fd, r->body, length - r->body.size());
    if (n <= 0) return std::unexpected(n == 0 ? 400 : 0);
  }
  // Trims whatever the head's read took in past Content-Length.
  r->body.resize(length);
  return r;
}

bool send_all(int fd, std::string_view data, const SendPace& pace) {
  // Without a stall limit, sends simply block.
  return pace.stall_limit ? send_paced(fd, data, pace) : send_blocking(fd, data);
}

std::string http_status_line(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 204: return "204 No Content";
    case 206: return "206 Partial Content";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 408: return "408 Request Timeout";
    case 413: return "413 Content Too Large";
    case 416: return "416 Range Not Satisfiable";
    case 431: return "431 Request Header Fields Too Large";
    case 500: return "500 Internal Server Error";
    case 503: return "503 Service Unavailable";
    // An unlisted status such as 418 becomes "418 Error".
    default: return std::to_string(status) + " Error";
  }
}

bool send_http_head(int fd, int status, const HttpHeaders& headers, const SendPace& pace) {
  std::string head = "HTTP/1.1 " + http_status_line(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // This is always appended after the caller's headers, as each connection carries one request.
  head += "Connection: close\r\n\r\n";
  return send_all(fd, head, pace);
}

bool send_http_text(int fd, int status, std::string_view type, std::string_view body, const HttpHeaders& extra,
                    const SendPace& pace) {
  HttpHeaders headers = {{"Content-Type", std::string(type)}, {"Content-Length", std::to_string(body.size())}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  // The body is sent only when the whole head went out.
  return send_http_head(fd, status, headers, pace) && send_all(fd, body, pace);
}

void drain_after_answer(int fd, std::chrono::milliseconds limit, Clock& clock) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = clock.steady_now() + limit;
  std::string dropped;
  while (readable_by(fd, deadline, clock)) {
    // The buffer is cleared each round, so it never holds more than 4096 bytes.
    dropped.clear();
    // Reading stops at the peer's close or at an error, as well as at the deadline.
    if (receive_some(fd, dropped, 4096) <= 0) return;
  }
}

void cut_connection(UniqueFd fd) {
  // With linger on and a zero timeout, closing fd as it leaves this scope sends a reset and
  // discards unsent data.
  linger now{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

}  // namespace qv
