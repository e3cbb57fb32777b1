// The window's media route on 127.0.0.1: the asset scope's answer behind a per-start token, our
// own Host and GET/HEAD only; everything else is refused before a file is looked at. Whatever
// other local programs do (heads sent slowly, answers never read), the page's requests are served.
#include "platform/window/media_route.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include "platform/tests/asset_folders.h"
#include "tests/support/loopback_client.h"
#include "tests/support/waits.h"

namespace qv::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends `request` as it is and reads the answer until the server closes the connection.
std::string exchange(int port, const std::string& request) {
  UniqueFd fd = test::connect_loopback(port);
  if (!fd) return "no connection";
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

// Which of `fds` the server has ended (closed or reset), read from poll alone: what it sent stays
// unread. Waits until at least `count` have, or the deadline passes.
std::size_t ended(std::span<const UniqueFd> fds, std::size_t count = 0,
                  test::Deadline deadline = test::deadline_in(0ms)) {
  for (;;) {
    std::vector<pollfd> polled;
    for (const auto& fd : fds) polled.push_back({fd.get(), POLLRDHUP, 0});
    ::poll(polled.data(), polled.size(), 0);
    std::size_t n = 0;
    for (const auto& p : polled) n += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (n >= count || std::chrono::steady_clock::now() >= deadline) return n;
    // Asleep until one more of those still open ends.
    std::vector<pollfd> open;
    for (const auto& p : polled)
      if (p.revents == 0) open.push_back({p.fd, POLLRDHUP, 0});
    test::poll_until(open, deadline);
  }
}

// Until the server has sent something on `fd`, or ended it; false when `deadline` passes first.
bool answered(int fd, test::Deadline deadline = test::deadline_in(20s)) {
  std::vector<pollfd> p{{fd, POLLIN | POLLRDHUP, 0}};
  return test::poll_until(p, deadline);
}

struct Route : test::AssetFolders {
  fs::path big = data / "recordings" / "long.wav";
  void SetUp() override {
    test::AssetFolders::SetUp();
    // Far more than the system buffers between the route and a client that does not read.
    test::write_file(big, "RIFF");
    fs::resize_file(big, 8 << 20);
  }
  static std::string token_of(const MediaRoute& route) {
    const std::string prefix = route.prefix();
    const auto slash = prefix.find('/', 7);
    return prefix.substr(slash + 1, prefix.size() - slash - 2);
  }
  static std::string get(const MediaRoute& route, const fs::path& file, const std::string& extra = "") {
    return "GET /" + token_of(route) + "/" + encode(file) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(route.port()) + "\r\n" + extra + "\r\n";
  }
};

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

// Neither slow heads nor answers nobody reads keep the page's requests out. The route's clock
// stands still here, so no deadline ever passes: only the way requests are taken in keeps the
// page served.
TEST_F(Route, SlowHeadsAndClientsThatDoNotReadLeaveThePagesRequestsServed) {
  ManualClock clock;
  auto route = MediaRoute::start({data}, "quenlivar://localhost", {.max_serving = 4, .max_waiting_heads = 8, .clock = &clock});
  ASSERT_TRUE(route) << route.error();
  const MediaRoute& r = **route;

  // Without the token, each sends one byte of its head and no more.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(test::connect_loopback(r.port()));
    ASSERT_TRUE(slow.back() && write_all(slow.back().get(), "G"));
  }
  // With the token, each asks for the long recording and never reads a byte of it.
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(test::connect_loopback(r.port()));
    ASSERT_TRUE(stalled.back() && write_all(stalled.back().get(), get(r, big)));
    ASSERT_TRUE(answered(stalled.back().get())) << i;
  }

  // The page asks for a part of a recording, then for the whole long one.
  std::string part = exchange(r.port(), get(r, wav, "Range: bytes=4-7\r\n"));
  EXPECT_EQ(part.substr(0, part.find("\r\n")), "HTTP/1.1 206 Partial Content") << part;
  EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), "0123");
  std::string whole = exchange(r.port(), get(r, big));
  EXPECT_EQ(whole.substr(0, whole.find("\r\n")), "HTTP/1.1 200 OK") << whole.substr(0, 200);
  EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, 8u << 20);

  // Four places: each later non-reader took the place of the one idle longest, and so did the
  // page's first request; the three newest still hold theirs.
  EXPECT_EQ(ended(stalled, 17, test::deadline_in(20s)), 17u);
  EXPECT_EQ(ended(std::span(stalled).subspan(17)), 0u);
  // Of the slow heads, only the eight newest are waited for: the others were let go.
  EXPECT_GE(ended(slow, 12, test::deadline_in(20s)), 12u);
}

TEST_F(Route, AHeadOrAnAnswerPastItsLimitLosesItsConnection) {
  ManualClock clock;
  auto route = MediaRoute::start({data}, "quenlivar://localhost", {.head_limit = 3s, .stall_limit = 5s, .clock = &clock});
  ASSERT_TRUE(route) << route.error();
  const MediaRoute& r = **route;
  std::vector<UniqueFd> slow, stalled;
  slow.push_back(test::connect_loopback(r.port()));
  ASSERT_TRUE(slow[0] && write_all(slow[0].get(), "G"));
  stalled.push_back(test::connect_loopback(r.port()));
  ASSERT_TRUE(stalled[0] && write_all(stalled[0].get(), get(r, big)));
  // Heads are taken in the order the connections came: the slow one is waited for already.
  ASSERT_TRUE(answered(stalled[0].get()));

  // A head must be whole within its limit, however steadily its bytes come.
  for (char c : std::string("ET")) {
    clock.advance(1s);
    ASSERT_TRUE(write_all(slow[0].get(), std::string(1, c)));
  }
  EXPECT_EQ(ended(slow), 0u);
  clock.advance(1s);
  EXPECT_EQ(ended(slow, 1, test::deadline_in(20s)), 1u);
  EXPECT_EQ(ended(stalled), 0u) << "cut before its limit";

  // An answer whose peer has taken nothing for the stall limit is cut. When the route last got a
  // byte into the peer's buffers is its own affair (the system lets a little more in for a while
  // after the peer stops reading, as the clock moved above), so the clock moves on by the limit
  // until the cut comes.
  bool cut = false;
  for (int step = 0; step < 5 && !cut; ++step) {
    clock.advance(5s);
    cut = ended(stalled, 1, test::deadline_in(step < 4 ? 500ms : 20s)) == 1;
  }
  EXPECT_TRUE(cut);
  // The route serves on.
  std::string again = exchange(r.port(), get(r, wav));
  EXPECT_EQ(again.substr(0, again.find("\r\n")), "HTTP/1.1 200 OK") << again;
}

TEST_F(Route, AServingThreadThatCannotStartIsAnsweredBusyAndTheRouteGoesOn) {
  std::atomic<int> starts{0};
  MediaRouteOptions options;
  options.start_thread = [&starts](std::function<void()> work) {
    return starts++ > 0 && start_detached_thread(std::move(work));
  };
  auto route = MediaRoute::start({data}, "quenlivar://localhost", options);
  ASSERT_TRUE(route) << route.error();
  const MediaRoute& r = **route;
  std::string busy = exchange(r.port(), get(r, wav));
  EXPECT_EQ(busy.substr(0, busy.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << busy;
  EXPECT_EQ(busy.substr(busy.find("\r\n\r\n") + 4), "Busy");
  std::string served = exchange(r.port(), get(r, wav));
  EXPECT_EQ(served.substr(served.find("\r\n\r\n") + 4), "RIFF0123456789") << served;
}

}  // namespace
}  // namespace qv::window
