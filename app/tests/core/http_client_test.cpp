/*
 * Tests the HTTP client against loopback servers run inside the test process. It covers plain and
 * JSON requests, per-wait time-outs against long streams, sinks that stop a transfer, and head
 * callbacks that see the final response before any body. It also covers the size and deadline
 * bounds for small documents, redirect limits and method rules, an address check run before each
 * hop is contacted, and the request headers sent. LoopbackServer takes either a raw handler that
 * writes bytes to the socket, used where exact bytes and timing matter, or routed replies whose
 * fields shape framing, delays, cuts and stalls.
 */
#include "core/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/held_port.h"
#include "tests/support/loopback_server.h"

namespace qv {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives the elapsed time on the steady clock, in seconds, for the timing bounds below.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(HttpClient, GetAnswersStatusAndBody) {
  // Checks the request line, and that no User-Agent is sent before set_user_agent is called. A 404
  // answer is still a successful result that carries its status and body.
  LoopbackServer server([](int fd, const std::string& req, const std::atomic<bool>&) {
    EXPECT_TRUE(req.starts_with("GET /api/version HTTP/1.1\r\n")) << req;
    EXPECT_EQ(req.find("User-Agent"), std::string::npos) << "no user agent unless asked for";
    LoopbackServer::send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!");
  });
  auto client = http_client(2);
  ASSERT_TRUE(client);
  auto r = client->get(server.url("/api/version"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope!");
}

TEST(HttpClient, PostJsonSendsTheBodyAndUserAgent) {
  std::string seen;
  LoopbackServer server([&](int fd, const std::string& req, const std::atomic<bool>&) {
    seen = req;
    // Echoes everything after the blank line that ends the headers, so the answer's body equals
    // the posted JSON text.
    auto body = req.substr(req.find("\r\n\r\n") + 4);
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto client = http_client(2);
  ASSERT_TRUE(client);
  client->set_user_agent("quenlivar-test");
  // The echo shows that the whole 5000-character prompt was sent and read back intact.
  Json body = {{"model", "m"}, {"prompt", std::string(5000, 'x')}};
  auto r = client->post_json(server.url("/api/generate"), body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, dump_json(body));
  EXPECT_NE(seen.find("Content-Type: application/json\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("User-Agent: quenlivar-test\r\n"), std::string::npos) << seen;
}

TEST(HttpClient, SilentServerFailsAfterTheTimeOut) {
  // The handler sends nothing and waits until it is stopped, so only the client's one-second
  // time-out can end the request.
  LoopbackServer server([](int, const std::string&, const test::StopFlag& stop) {
    LoopbackServer::pause(stop, 10s);
  });
  auto client = http_client(1);
  ASSERT_TRUE(client);
  auto start = Clock::now();
  auto r = client->get(server.url());
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  // The bounds of 0.9 s and 3 s leave room for scheduling while showing that the one-second
  // time-out, not the server's 10 s pause, ended the request.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
}

// Chunks every 0.5 s for 3 s: each wait is short, the whole exchange is not.
TEST(HttpClient, SlowStreamWithinEachWaitSucceeds) {
  LoopbackServer server([](int fd, const std::string&, const test::StopFlag& stop) {
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 6 && !stop; ++i) {
      LoopbackServer::pause(stop, 500ms);
      // Each chunk is two bytes, a digit and a newline, so the sink's joined text reads 0 through
      // 5, one per line.
      LoopbackServer::send_text(fd, "2\r\n" + std::to_string(i) + "\n\r\n");
    }
    LoopbackServer::send_text(fd, "0\r\n\r\n");
  });
  auto client = http_client(1);
  ASSERT_TRUE(client);
  std::string got;
  auto start = Clock::now();
  auto status = client->post_json_streamed(server.url("/api/pull"), Json{{"name", "m"}},
                                           [&](long code, std::string_view chunk) {
                                             EXPECT_EQ(code, 200);
                                             got += chunk;
                                             return true;
                                           });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(got, "0\n1\n2\n3\n4\n5\n");
  // At least 2.5 s elapsed confirms that the stream really spanned several one-second waits.
  EXPECT_GE(seconds_since(start), 2.5);
}

TEST(HttpClient, StallInsideTheBodyFails) {
  LoopbackServer server([](int fd, const std::string&, const test::StopFlag& stop) {
    // The server announces 100 bytes, sends 4, then goes silent, so the wait inside the body must
    // time out.
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    LoopbackServer::pause(stop, 10s);
  });
  auto client = http_client(1);
  ASSERT_TRUE(client);
  auto start = Clock::now();
  auto r = client->get(server.url());
  ASSERT_FALSE(r);
  // Finishing under 3 s shows that the one-second wait applied in the middle of the body, rather
  // than the server's 10 s pause.
  EXPECT_LT(seconds_since(start), 3.0);
}

TEST(HttpClient, SinkStopsTheTransfer) {
  LoopbackServer server([](int fd, const std::string&, const test::StopFlag& stop) {
    LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    while (!stop) {
      LoopbackServer::send_text(fd, "1\r\nx\r\n");
      LoopbackServer::pause(stop, 20ms);
    }
  });
  auto client = http_client(5);
  ASSERT_TRUE(client);
  int calls = 0;
  auto start = Clock::now();
  // The sink returns true on its first two calls and false on the third, so exactly three chunks
  // are taken. Stopping this way still counts as success, with status 200.
  auto status = client->get_streamed(server.url(), [&](long, std::string_view) { return ++calls < 3; });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(calls, 3);
  // The server streams without end, so finishing well under two seconds shows that the sink's
  // refusal ended the transfer.
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  // Connecting to this port fails, so the error text must name the failed connect.
  test::RefusingPort refusing;
  auto client = http_client(2);
  ASSERT_TRUE(client);
  auto r = client->get(refusing.url() + "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Failed to connect"), std::string::npos) << r.error();
  EXPECT_FALSE(client->get("file:///etc/passwd")) << "only http and https";
}

// Collects what get_streamed with a head sink sees.
struct Streamed {
  std::vector<HttpHead> heads;
  std::string body;
  // Holds the final status on success, or the error text on failure.
  std::expected<long, std::string> result;
};

// Runs one streamed GET with a two-second client. accept_head is what the head sink answers, so
// passing false tests a refused head. The body sink checks that exactly one head arrived before
// any body bytes.
Streamed stream(const std::string& url, bool accept_head = true) {
  Streamed s;
  auto client = http_client(2);
  EXPECT_TRUE(client);
  s.result = client->get_streamed(
      url,
      [&](const HttpHead& h) {
        s.heads.push_back(h);
        return accept_head;
      },
      [&](long, std::string_view chunk) {
        EXPECT_EQ(s.heads.size(), 1u) << "the head comes before the body";
        s.body += chunk;
        return true;
      });
  return s;
}

TEST(HttpClient, RedirectsAreFollowedAndTheFinalHeadComesFirst) {
  LoopbackServer server;
  server.route("GET", "/asset", [&](const HttpRequest&) {
    auto r = HttpReply::redirect(server.url("/objects/1"));
    r.body = "moved";  // a redirect's own body never reaches the sink
    return r;
  });
  server.route("GET", "/objects/1", [](const HttpRequest&) {
    auto r = HttpReply::text(200, "payload");
    // Chunked framing sends no Content-Length, so the head's length must be absent.
    r.framing = HttpReply::Framing::Chunked;
    return r;
  });
  // Only the final 200 answer's head reaches the head sink; the redirect's head and body are both
  // dropped.
  auto s = stream(server.url("/asset"));
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(*s.result, 200);
  ASSERT_EQ(s.heads.size(), 1u);
  EXPECT_EQ(s.heads[0].status, 200);
  EXPECT_EQ(s.heads[0].content_length, std::nullopt) << "the redirect's length is not the answer's";
  EXPECT_EQ(s.body, "payload");
}

TEST(HttpClient, HeadCarriesTheAnnouncedLength) {
  // A 5-byte body announces length 5, and an empty body still announces 0 and still gets one head
  // call.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {{"12345", 5}, {"", 0}};
  for (const auto& [body, length] : cases) {
    LoopbackServer server;
    server.route("GET", "/f", [&](const HttpRequest&) { return HttpReply::text(200, body); });
    auto s = stream(server.url("/f"));
    ASSERT_TRUE(s.result) << s.result.error();
    ASSERT_EQ(s.heads.size(), 1u) << "also for an empty body";
    EXPECT_EQ(s.heads[0].content_length, length);
    EXPECT_EQ(s.body, body);
  }
}

TEST(HttpClient, RefusedHeadStopsBeforeTheBody) {
  LoopbackServer server;
  server.route("GET", "/missing", [](const HttpRequest&) { return HttpReply::text(404, "not here"); });
  // Returning false from the head sink ends the transfer with the head's status as the result, and
  // the body sink never runs.
  auto s = stream(server.url("/missing"), false);
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(*s.result, 404);
  ASSERT_EQ(s.heads.size(), 1u);
  EXPECT_EQ(s.heads[0].status, 404);
  EXPECT_EQ(s.body, "");
}

// A small document up to its bound, announced or not; past it nothing is kept, also on a refusal.
TEST(HttpClient, SmallDocumentStopsPastItsBound) {
  struct Case {
    size_t bytes;
    HttpReply::Framing framing;
    int status;
    bool too_large;
  } cases[] = {
      {64, HttpReply::Framing::Length, 200, false},     {64, HttpReply::Framing::Chunked, 200, false},
      {65, HttpReply::Framing::Length, 200, true},      {65, HttpReply::Framing::Chunked, 200, true},
      {1 << 20, HttpReply::Framing::Close, 200, true},  {1 << 20, HttpReply::Framing::Chunked, 404, true},
      {0, HttpReply::Framing::Length, 200, false},
  };
  // With a bound of 64, a 64-byte body fits under either framing, while 65 bytes is one over and
  // sets too_large. A 1 MiB body, framed by closing the connection or sent as a chunked 404, also
  // sets too_large and keeps no body. An empty body fits.
  for (const auto& c : cases) {
    LoopbackServer server;
    server.route("GET", "/doc", [&](const HttpRequest&) {
      auto r = HttpReply::text(c.status, std::string(c.bytes, 'd'));
      r.framing = c.framing;
      return r;
    });
    // Going over the bound is not an error: get_small succeeds and reports the status and the
    // too_large flag instead.
    auto doc = http_client(5)->get_small(server.url("/doc"), 64);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->status, c.status);
    EXPECT_EQ(doc->too_large, c.too_large) << c.bytes;
    EXPECT_EQ(doc->body, c.too_large ? "" : std::string(c.bytes, 'd'));
  }
}

// A small document sent a byte at a time: every wait is short, but the whole exchange, head,
// body or the redirect before them, ends at the deadline. Each trickle lasts seconds, so only the
// deadline can end it this early.
TEST(HttpClient, SmallDocumentEndsAtItsDeadline) {
  LoopbackServer server;
  server.route("GET", "/doc", [](const HttpRequest&) {
    // 150 bytes at 20 ms each take about 3 s, ten times the 300 ms deadline.
    auto r = HttpReply::text(200, std::string(150, 'd'));
    r.trickle = 20ms;
    return r;
  });
  server.route("GET", "/late-head", [](const HttpRequest&) {
    auto r = HttpReply::text(200, "{}");
    // Twenty padding headers sent a byte at a time hold up the head itself until past the
    // deadline.
    r.headers.assign(20, {"X-Wait", "1"});
    r.trickle = 20ms;
    return r;
  });
  server.route("GET", "/moved", [](const HttpRequest&) {
    auto r = HttpReply::redirect("/doc");
    // The redirect's head is held for 200 ms, and following it to the trickled /doc takes the
    // total past 300 ms, so the deadline covers redirects as well.
    r.head_delay = 200ms;
    return r;
  });
  for (const char* path : {"/doc", "/late-head", "/moved"}) {
    auto doc = http_client(5)->get_small(server.url(path), kSmallDocumentMaxBytes, 300ms);
    ASSERT_FALSE(doc) << path;
    EXPECT_EQ(doc.error(), "operation timed out: the answer from " + server.url(path) + " took longer than 300 ms");
  }
  // The helper shows the default small-document deadline in seconds, here 120 s, while the case
  // above is shown in milliseconds.
  EXPECT_EQ(deadline_passed_text("https://host/x", kSmallDocumentDeadline),
            "operation timed out: the answer from https://host/x took longer than 120 s");
}

TEST(HttpClient, EndlessRedirectsAreAnError) {
  LoopbackServer server;
  // Each request to /loop redirects back to itself. The client gives up after ten redirects, so
  // the server counts 11 requests and no head reaches the sink.
  server.route("GET", "/loop", [&](const HttpRequest&) { return HttpReply::redirect(server.url("/loop")); });
  auto s = stream(server.url("/loop"));
  EXPECT_FALSE(s.result);
  EXPECT_TRUE(s.heads.empty());
  EXPECT_EQ(server.count("GET", "/loop"), 11u) << "the first request and ten redirects";
}

TEST(HttpClient, TheAddressCheckSeesEveryHopBeforeItIsContacted) {
  LoopbackServer far;  // stands for an address the check refuses
  LoopbackServer near;
  near.route("GET", "/start", [&](const HttpRequest&) { return HttpReply::redirect("/next"); });
  near.route("GET", "/next", [&](const HttpRequest&) {
    auto r = HttpReply::redirect(far.url("/file"), 307);
    r.body = std::string(100000, 'r');  // a redirect's body is not read
    return r;
  });
  std::vector<std::string> checked;
  auto client = http_client(2);
  ASSERT_TRUE(client);
  // The check records every URL and refuses any URL under far's base. A refusal ends the request
  // with the check's own text.
  client->set_address_check([&](std::string_view url) -> std::expected<void, std::string> {
    checked.emplace_back(url);
    if (url.starts_with(far.base())) return std::unexpected("refused " + std::string(url));
    return {};
  });
  auto r = client->get(near.url("/start"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused " + far.url("/file"));
  EXPECT_EQ(checked, (std::vector<std::string>{near.url("/start"), near.url("/next"), far.url("/file")}))
      << "a relative Location is checked as the address it resolves to";
  // far saw no connection at all, so the check ran on the redirect target before it was contacted.
  EXPECT_EQ(far.connections(), 0u);

  checked.clear();
  EXPECT_FALSE(client->get(far.url("/direct")));
  EXPECT_EQ(checked, std::vector<std::string>{far.url("/direct")});
  EXPECT_EQ(far.connections(), 0u) << "the first address is checked too";
}

TEST(HttpClient, ARedirectedPostKeepsItsBodyOnlyFor307And308) {
  // For 301, 302 and 303 the POST becomes a GET with no body, while 307 and 308 resend the POST
  // with its JSON body. The /moved handlers echo the method and body to tell these cases apart.
  for (int status : {301, 302, 303, 307, 308}) {
    LoopbackServer server;
    server.route("POST", "/api/generate", [&](const HttpRequest&) { return HttpReply::redirect("/moved", status); });
    for (const char* method : {"GET", "POST"})
      server.route(method, "/moved", [](const HttpRequest& r) { return HttpReply::text(200, r.method + ":" + r.body); });
    auto client = http_client(2);
    ASSERT_TRUE(client);
    auto r = client->post_json(server.url("/api/generate"), Json{{"a", 1}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, status >= 307 ? R"(POST:{"a":1})" : "GET:") << status;
  }
}

TEST(HttpClient, BodyShorterThanAnnouncedIsAnError) {
  LoopbackServer server;
  server.route("GET", "/length", [](const HttpRequest&) {
    auto r = HttpReply::text(200, std::string(1000, 'x'));
    // Content-Length announces 1000 bytes, but the reply stops after 500; the chunked route is cut
    // at the same point.
    r.cut_after = 500;
    return r;
  });
  server.route("GET", "/chunked", [](const HttpRequest&) {
    auto r = HttpReply::text(200, std::string(1000, 'x'));
    r.framing = HttpReply::Framing::Chunked;
    r.cut_after = 500;
    return r;
  });
  for (const char* path : {"/length", "/chunked"}) {
    auto s = stream(server.url(path));
    ASSERT_FALSE(s.result) << path << ": a cut body must not end cleanly";
    EXPECT_FALSE(s.result.error().empty());
    ASSERT_EQ(s.heads.size(), 1u) << path;
    // The 500 bytes that did arrive still reach the body sink before the failure is reported.
    EXPECT_EQ(s.body, std::string(500, 'x')) << path;
  }
}

TEST(HttpClient, AcceptReplacesTheDefaultAndNoEncodingIsAsked) {
  LoopbackServer server;
  server.route("GET", "/list", [](const HttpRequest&) { return HttpReply::text(200, "[]"); });
  auto client = http_client(2);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->get(server.url("/list")));
  client->set_accept("application/vnd.github+json");
  ASSERT_TRUE(client->get(server.url("/list")));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Accept"), "*/*");
  EXPECT_EQ(log[1].header("Accept"), "application/vnd.github+json");
  size_t accepts = 0;
  for (const auto& [k, v] : log[1].headers) accepts += k == "Accept";
  EXPECT_EQ(accepts, 1u);
  for (const auto& r : log) EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);
}

// The test server's failure knobs, and its stop while connections still hang.
TEST(HttpClient, TestServerKnobsAndBoundedStop) {
  auto server = std::make_unique<LoopbackServer>();
  server->route("GET", "/late", [](const HttpRequest&) {
    auto r = HttpReply::text(200, "late");
    // A 300 ms head delay stays inside the one-second wait, so /late succeeds.
    r.head_delay = 300ms;
    return r;
  });
  server->route("GET", "/silent", [](const HttpRequest&) {
    HttpReply r;
    r.never_answer = true;
    return r;
  });
  server->route("GET", "/stall", [](const HttpRequest&) {
    auto r = HttpReply::text(200, std::string(100, 'x'));
    r.cut_after = 10;
    // The reply sends 10 of its 100 bytes and then holds the connection open at the cut.
    r.stall_at_cut = true;
    return r;
  });
  auto client = http_client(1);
  ASSERT_TRUE(client);
  auto late = client->get(server->url("/late"));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->body, "late");
  EXPECT_FALSE(client->get(server->url("/silent")));
  EXPECT_FALSE(client->get(server->url("/stall")));

  // Two connections left hanging: stopping must not wait for them.
  std::thread a([&] { (void)http_client(30)->get(server->url("/silent")); });
  std::thread b([&] { (void)http_client(30)->get(server->url("/stall")); });
  // Waits until five requests have arrived: the three above plus the two that hang.
  ASSERT_TRUE(server->await_requests(5, 10s));
  auto start = Clock::now();
  // Destroying the server must finish within a second, even though both clients are still waiting
  // on their 30 s time-outs.
  server.reset();
  EXPECT_LT(seconds_since(start), 1.0);
  a.join();
  b.join();
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  const std::pair<long, const char*> cases[] = {
      {404, "404 Not Found"}, {302, "302 Found"}, {403, "403 Forbidden"},
      {500, "500 Internal Server Error"}, {599, "599 <unknown status code>"}, {0, "0 <unknown status code>"},
  };
  // Known codes get the standard reason phrase after the number; any other code, including 599 and
  // 0, gets "<unknown status code>".
  for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

}  // namespace
}  // namespace qv
