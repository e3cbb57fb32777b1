// The window's media route on 127.0.0.1: the asset scope's answer behind a per-start token, our
// own Host and GET/HEAD only; everything else is refused before a file is looked at.
#include "platform/window/media_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/tests/asset_folders.h"

namespace qv::window {
namespace {

namespace fs = std::filesystem;

// Sends `request` as it is and reads the answer until the server closes the connection.
std::string exchange(int port, const std::string& request) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connection";
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

using Route = test::AssetFolders;

TEST_F(Route, ServesTheScopeBehindItsTokenAndRefusesEverythingElse) {
  auto route = MediaRoute::start({data}, "quenlivar://localhost");
  ASSERT_TRUE(route) << route.error();
  const int port = (*route)->port();
  const std::string prefix = (*route)->prefix();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(prefix.rfind(origin + "/", 0), 0u) << prefix;
  const std::string token = prefix.substr(origin.size() + 1, prefix.size() - origin.size() - 2);
  EXPECT_GE(token.size(), 32u) << "the token must not be guessable";
  // A second start has a token of its own.
  auto other = MediaRoute::start({data}, "quenlivar://localhost");
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE((*other)->prefix().substr((*other)->prefix().size() - token.size() - 1), token + "/");

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string file = "/" + token + "/" + encode(data / "recordings" / "a b.wav");
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;  // "" for none
  } cases[] = {
      {"GET " + file + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", "RIFF0123456789"},
      {"GET " + file + " HTTP/1.1\r\n" + host + "Range: bytes=4-7\r\n\r\n", "HTTP/1.1 206 Partial Content", "0123"},
      {"HEAD " + file + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", ""},
      {"GET " + file + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", "HTTP/1.1 403 Forbidden", "Forbidden"},
      {"GET " + file + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "Forbidden"},
      {"GET /" + encode(data / "recordings" / "a b.wav") + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 401 Unauthorized", "Unauthorized"},
      {"GET /" + std::string(token.size(), '0') + file.substr(token.size() + 1) + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 401 Unauthorized", "Unauthorized"},
      {"POST " + file + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed", "Method not allowed"},
      {"OPTIONS " + file + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed", "Method not allowed"},
      // Two Host headers: which one would count is not ours to guess.
      {"GET " + file + " HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request"},
      {"GET " + file + " HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "Bad Request"},
      // Outside the scope, present or not, answers like a missing file.
      {"GET /" + token + "/" + encode(tmp / "outside.wav") + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"GET /" + token + "/" + encode(tmp / "missing.wav") + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"GET /" + token + "/" + encode(data / ".." / "outside.wav") + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"GET /" + token + "/" + encode(data / "recordings" / "link.wav") + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"GET /" + token + "/" + encode(data / "recordings" / "fifo.wav") + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 403 Forbidden", "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = exchange(port, c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
    auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(end + 4), c.body);
    // Only our page may read an answer with fetch.
    if (c.status_line.find(" 20") != std::string::npos) {
      EXPECT_NE(answer.find("Access-Control-Allow-Origin: quenlivar://localhost\r\n"), std::string::npos) << answer;
    }
  }
}

}  // namespace
}  // namespace qv::window
