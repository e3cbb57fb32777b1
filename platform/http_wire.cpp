#include "platform/http_wire.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <sstream>

namespace qv {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::optional<HttpRequest> read_http_request(int fd, std::size_t max_body) {
  std::string buf;
  char chunk[4096];
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  HttpRequest r;
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  std::string version;
  first >> r.method >> r.target >> version;
  if (r.method.empty() || r.target.empty()) return std::nullopt;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    r.headers[lower(line.substr(0, colon))] = value;
  }
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  std::size_t length = 0;
  if (auto cl = r.header("content-length"); !cl.empty()) {
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc{} || end != cl.data() + cl.size()) return std::nullopt;
  }
  if (length > max_body) return std::nullopt;
  r.body = buf.substr(head_end + 4);
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(chunk, static_cast<std::size_t>(n));
  }
  r.body.resize(length);
  return r;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
    case 416: return "416 Range Not Satisfiable";
    case 500: return "500 Internal Server Error";
    case 503: return "503 Service Unavailable";
    default: return std::to_string(status) + " Error";
  }
}

bool send_http_head(int fd, int status, const HttpHeaders& headers) {
  std::string head = "HTTP/1.1 " + http_status_line(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  return send_all(fd, head);
}

bool send_http_text(int fd, int status, std::string_view type, std::string_view body, const HttpHeaders& extra) {
  HttpHeaders headers = {{"Content-Type", std::string(type)}, {"Content-Length", std::to_string(body.size())}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return send_http_head(fd, status, headers) && send_all(fd, body);
}

}  // namespace qv
