/*
 * These tests drive download_file against a loopback server whose asset address redirects to the
 * object. The bytes go to a ".partial" file next to the destination, and the destination name is
 * only given once the whole body has arrived. If a checksum is supplied, the body must also match
 * it. Progress reaches the fake shell as events, and the test reads them back. Failures leave both
 * an older partial file and an installed file as they were.
 */
#include "runtime/download.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/fake_release_server.h"
#include "tests/support/fake_shell.h"
#include "tests/support/held_port.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// Produces a deterministic pattern that changes with the offset, so truncated or shifted data does
// not compare equal.
std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
  return s;
}

// A server whose /asset answers 302 to /objects/1, which answers `reply`.
struct AssetServer {
  // The redirect target is built from the server's own URL when each request arrives.
  explicit AssetServer(HttpReply reply) {
    server.route("GET", "/asset", [this](const HttpRequest&) { return HttpReply::redirect(server.url("/objects/1")); });
    server.route("GET", "/objects/1", [reply](const HttpRequest&) { return reply; });
  }
  std::string url() const { return server.url("/asset"); }
  LoopbackServer server;
};

// Framing chooses between a Content-Length header, chunked encoding, or a body that ends when the
// connection closes, which leaves the client without a known length.
HttpReply body_reply(std::string body, HttpReply::Framing framing = HttpReply::Framing::Length) {
  HttpReply r = HttpReply::text(200, std::move(body), "application/octet-stream");
  r.framing = framing;
  return r;
}

// Each test gets a fresh temporary folder. The shell records events, and partial is what
// unfinished_path makes of dest.
class Download : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(dir.path());
  fs::path dest = dir / "download" / "tools.tar.bz2";
  fs::path partial = dir / "download" / "tools.tar.partial";

  std::expected<void, std::string> get(const std::string& url, std::string_view phase = "whisper",
                                       const std::optional<std::string>& sha256 = std::nullopt) {
    return download_file(shell, phase, url, dest, "tools.tar.bz2", sha256, 5);
  }
  // (event name, percent or pct) in order.
  std::vector<std::pair<std::string, int>> progress() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [name, payload] : shell->events())
      out.emplace_back(name, name == "bootstrap" ? payload["percent"].get<int>() : payload["pct"].get<int>());
    return out;
  }
};

// Only the extension after the last dot is replaced (".bz2" in "tools.tar.bz2"), and a name with
// no extension gets one appended.
TEST(UnfinishedPath, ReplacesOnlyTheLastExtension) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"d/tools.tar.bz2", "partial", "d/tools.tar.partial"},
      {"d/model", "partial", "d/model.partial"},
      {"d/ggml-small.bin", "partial", "d/ggml-small.partial"},
      {"d/ggml-small.bin", "part", "d/ggml-small.part"},
  };
  for (const auto& [dest, ext, want] : cases) EXPECT_EQ(unfinished_path(dest, ext), fs::path(want)) << dest;
}

TEST_F(Download, FollowsTheRedirectAndReportsEachWholePercent) {
  const std::string body = bytes(1000000);
  AssetServer server(body_reply(body));
  ASSERT_TRUE(get(server.url())) << "downloaded";
  EXPECT_EQ(read_file(dest), body);
  EXPECT_FALSE(fs::exists(partial));
  // 256 KiB reads of 1,000,000 bytes, however the bytes arrived.
  using P = std::vector<std::pair<std::string, int>>;
  // Reads are 262,144 bytes each. Worked example: 262,144 / 1,000,000 = 26.2% gives 26, 524,288
  // gives 52, and 786,432 (78.6%) gives 78, so the percent is truncated rather than rounded. The
  // last, partial read gives 100.
  EXPECT_EQ(progress(), (P{{"bootstrap", 26}, {"bootstrap", 52}, {"bootstrap", 78}, {"bootstrap", 100}}));
  EXPECT_EQ(shell->events()[0].second, Json::parse(R"({"phase":"whisper","percent":26,"detail":"tools.tar.bz2"})"));
  auto log = server.server.requests();
  // One request for the redirect and one for the object, and both carry the program's User-Agent.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) EXPECT_EQ(r.header("User-Agent"), "Quenlivar");
}

TEST_F(Download, UnknownLengthSendsOneEventAndAnEmptyBodyNone) {
  struct Case {
    HttpReply reply;
    size_t events;
  } cases[] = {
      {body_reply(bytes(3000000), HttpReply::Framing::Chunked), 1},
      {body_reply(bytes(3000000), HttpReply::Framing::Close), 1},
      {body_reply(""), 0},  // Content-Length 0
      {body_reply("", HttpReply::Framing::Chunked), 0},
  };
  // With no known length there is a single event with percent -1 and a "0 MB" detail. An empty
  // body, whether framed by length or by chunks, sends no event at all.
  for (auto& c : cases) {
    AssetServer server(c.reply);
    // A fresh shell for each case, so the event counts do not add up across cases.
    shell = std::make_shared<test::FakeShell>(dir.path());
    ASSERT_TRUE(get(server.url()));
    EXPECT_EQ(read_file(dest), c.reply.body);
    ASSERT_EQ(shell->events().size(), c.events);
    if (c.events) {
      EXPECT_EQ(shell->events()[0].second,
                Json::parse(R"({"phase":"whisper","percent":-1,"detail":"tools.tar.bz2 \u00b7 0 MB"})"));
    }
  }
}

TEST_F(Download, SpeakersPhaseFollowsEveryEventWithAModelDownload) {
  using P = std::vector<std::pair<std::string, int>>;
  {
    AssetServer server(body_reply(bytes(1000000)));
    ASSERT_TRUE(get(server.url(), "speakers"));
    // In the speakers phase, each bootstrap event is followed by a model-download event with the
    // same number, named "speakers" and not yet done.
    EXPECT_EQ(progress(), (P{{"bootstrap", 26}, {"model-download", 26}, {"bootstrap", 52}, {"model-download", 52},
                             {"bootstrap", 78}, {"model-download", 78}, {"bootstrap", 100}, {"model-download", 100}}));
    EXPECT_EQ(shell->events()[1].second, Json::parse(R"({"name":"speakers","pct":26,"done":false})"));
  }
  shell = std::make_shared<test::FakeShell>(dir.path());
  AssetServer server(body_reply(bytes(1000), HttpReply::Framing::Chunked));
  ASSERT_TRUE(get(server.url(), "speakers"));
  // When the length is unknown, bootstrap reports -1 but model-download reports 0.
  EXPECT_EQ(progress(), (P{{"bootstrap", -1}, {"model-download", 0}}));
}

TEST_F(Download, RefusalNamesTheRequestedAddressAndWritesNothing) {
  AssetServer server(HttpReply::text(404, "Not Found"));
  fs::create_directories(dest.parent_path());
  write_file(partial, "older attempt");
  write_file(dest, "installed");
  auto r = get(server.url());
  ASSERT_FALSE(r);
  // The message names the address that was asked for (/asset), not the one the redirect led to.
  EXPECT_EQ(r.error(), "Download was refused (404 Not Found) for " + server.url());
  EXPECT_EQ(read_file(partial), "older attempt");
  EXPECT_EQ(read_file(dest), "installed");
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(Download, NoAnswerAndForeignPlainHttpFailBeforeAnything) {
  test::RefusingPort refusing;
  // The three addresses are a port that refuses connections, plain http to a host that is not
  // local, and an ftp scheme. All of them fail before any file is created.
  for (const std::string& url : {refusing.url() + "/x", std::string("http://example.com/x"),
                                std::string("ftp://127.0.0.1/x")}) {
    auto r = get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("Download failed: ")) << r.error();
    EXPECT_FALSE(fs::exists(partial)) << url;
  }
  EXPECT_NE(get("http://example.com/x").error().find("http://example.com/x"), std::string::npos);
}

TEST_F(Download, ABodyCutShortKeepsWhatArrivedAndNeverGetsTheName) {
  for (auto framing : {HttpReply::Framing::Length, HttpReply::Framing::Chunked}) {
    HttpReply reply = body_reply(bytes(1000000), framing);
    // The server stops after 500,000 of the 1,000,000 bytes.
    reply.cut_after = 500000;
    AssetServer server(reply);
    fs::create_directories(dest.parent_path());
    write_file(dest, "installed");
    auto r = get(server.url());
    ASSERT_FALSE(r) << "a cut body is no success";
    // The text comes from the HTTP client, not from the download's own "Download …" messages.
    EXPECT_FALSE(r.error().starts_with("Download")) << "the client's own text: " << r.error();
    EXPECT_EQ(read_file(partial), bytes(500000));
    EXPECT_EQ(read_file(dest), "installed");
  }
}

TEST_F(Download, PublishedChecksumDecidesBeforeTheName) {
  test::FakeReleaseServer server;
  const std::string body = bytes(300000);
  server.add_release("o/r", {"v1", {{"tool.tar.bz2", body}}});
  const std::string url = server.base() + "/o/r/releases/download/v1/tool.tar.bz2";
  ASSERT_TRUE(get(url, "whisper", test::sha256_hex(body)));
  EXPECT_EQ(read_file(dest), body);

  // Removing dest first means the check below shows that the failed attempt put nothing in its
  // place.
  fs::remove(dest);
  server.corrupt("tool.tar.bz2");
  auto r = get(url, "whisper", test::sha256_hex(body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The download of tools.tar.bz2 did not match its published checksum.");
  // A body that fails the checksum does not keep its partial file.
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace qv
