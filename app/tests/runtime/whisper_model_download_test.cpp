/*
 * Tests for `download_whisper_model`: the fake server serves the model either directly or through
 * a redirect to an object path, and the fake shell records each `model-download` event with its
 * name, pct and done flag. The download writes to the `.partial` name and moves it to the model's
 * name only on success. Tests cover per-read progress, an unknown length, a wrong name, a refused
 * status and a cut body, and two concurrent calls for one model. A last test checks
 * `create_download_file` directly.
 */
#include "runtime/whisper_model_download.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "runtime/download.h"
#include "tests/support/fake_release_server.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequest;
using test::read_file;
using test::write_file;

const std::string kModelPath = "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin";

// 65536 is not a multiple of 253, so the bytes of each 64 KiB read differ and a misplaced piece
// would fail the comparison.
std::string model_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 253);
  return s;
}

class WhisperModel : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path model = data / "models" / "ggml-small.bin";
  fs::path part = data / "models" / "ggml-small.partial";  // the preparation's unfinished name too
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  test::FakeReleaseServer server;
  RuntimeLocks locks;  // the program's live in its state, one per data folder

  RemoteSources sources() const {
    RemoteSources s;
    s.whisper_model_repo = server.base() + "/ggerganov/whisper.cpp";
    return s;
  }
  std::expected<void, std::string> download(const std::string& name = "small") {
    // Passes the fixture's locks, so concurrent calls on this data folder share them.
    return download_whisper_model(shell, data, name, sources(), 5, &locks);
  }
  // The object the model path redirects to answers `reply`.
  void serve(HttpReply reply) {
    // The model path answers a redirect, so the download must follow it to get the body.
    server.http().route("GET", kModelPath, [this](const HttpRequest&) {
      return HttpReply::redirect(server.base() + "/objects/model");
    });
    server.http().route("GET", "/objects/model", [reply](const HttpRequest&) { return reply; });
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell->events()) {
      // Every event the download sends must be a `model-download` event.
      EXPECT_EQ(name, "model-download");
      out.push_back(payload);
    }
    return out;
  }
};

TEST_F(WhisperModel, OneEventPerReadThenDone) {
  // 1000001 bytes is 15 full 64 KiB reads (983040 bytes) plus one of 16961. The first read gives
  // 65536/1000001 = 6.55%, reported as 6.
  const std::string body = model_bytes(1000001);
  server.add_file(kModelPath, body);
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(model), body);
  EXPECT_FALSE(fs::exists(part));
  auto ev = events();
  ASSERT_EQ(ev.size(), 17u) << "15 full reads of 64 KiB, one short one, then done";
  EXPECT_EQ(ev[0], Json::parse(R"({"name":"small","pct":6,"done":false})"));
  EXPECT_EQ(ev[15], Json::parse(R"({"name":"small","pct":100,"done":false})"));
  EXPECT_EQ(ev[16], Json::parse(R"({"name":"small","pct":100,"done":true})"));
  // No request may carry a User-Agent header.
  for (const auto& r : server.http().requests()) EXPECT_EQ(r.header("User-Agent"), std::nullopt) << r.target;
}

// With a chunked body there is no length to divide by. 200000 bytes is three full reads and one of
// 3392, each at pct 0, then done at 100.
TEST_F(WhisperModel, UnknownLengthReportsZeroUntilDone) {
  HttpReply reply = HttpReply::text(200, model_bytes(200000), "application/octet-stream");
  reply.framing = HttpReply::Framing::Chunked;
  serve(reply);
  ASSERT_TRUE(download());
  auto ev = events();
  ASSERT_EQ(ev.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ev[i], Json::parse(R"({"name":"small","pct":0,"done":false})"));
  EXPECT_EQ(ev[4], Json::parse(R"({"name":"small","pct":100,"done":true})"));
}

TEST_F(WhisperModel, WrongNameRefusalAndACutBodyLeaveTheModelAlone) {
  // The name check is case-sensitive and happens before any folder is created.
  EXPECT_EQ(download("Small").error(), "Choose the small or base Whisper model.");
  EXPECT_FALSE(fs::exists(data / "models")) << "nothing is created for a wrong name";

  fs::create_directories(model.parent_path());
  write_file(model, "old model");
  write_file(part, "older attempt");
  serve(HttpReply::text(404, "Entry not found"));
  EXPECT_EQ(download().error(), "The Whisper model download was refused.");
  // A 404 fails before the partial file is opened, so an earlier attempt's bytes survive.
  EXPECT_EQ(read_file(part), "older attempt") << "the status is tested before the file is made";

  HttpReply cut = HttpReply::text(200, model_bytes(300000), "application/octet-stream");
  cut.cut_after = 150000;
  serve(cut);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // A cut body leaves the bytes received so far in the partial file, keeps the old model and sends
  // no done event.
  EXPECT_EQ(read_file(part), model_bytes(150000));
  EXPECT_EQ(read_file(model), "old model");
  for (const auto& e : events()) EXPECT_FALSE(e["done"].get<bool>());

  // A transport failure is reported with the general text only, as `whisper_download_error` gives
  // for a host that cannot be resolved.
  EXPECT_EQ(download_whisper_model(shell, data, "small", RemoteSources{"", "", "http://example.com/w"}, 5, &locks).error(),
            "Couldn't download the Whisper model.");
}

TEST_F(WhisperModel, SecondCallForTheSameModelWaitsForTheFirst) {
  HttpReply slow;
  slow.headers = {{"Content-Type", "application/octet-stream"}};
  // Four 64 KiB pieces 30 ms apart keep the first download running long enough for the second call
  // to arrive.
  for (int i = 0; i < 4; ++i) slow.pieces.push_back({model_bytes(65536), 30ms});
  serve(slow);
  size_t requests_at_first_done = 0;
  shell->on_emit = [&](const std::string&, const Json& payload) {
    // Records the request count at the first done event. A count of 2 (redirect plus object) means
    // the second call had sent nothing yet.
    if (payload["done"].get<bool>() && requests_at_first_done == 0) requests_at_first_done = server.http().requests().size();
  };
  std::expected<void, std::string> first, second;
  std::thread a([&] { first = download(); });
  std::thread b([&] { second = download(); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(requests_at_first_done, 2u) << "the second download had not begun";
  // Four requests in all: after waiting, the second call made its own redirect and object
  // requests.
  EXPECT_EQ(server.http().requests().size(), 4u);
  EXPECT_EQ(fs::file_size(model), 4u * 65536);
}

TEST(CreateDownloadFile, RenamedWhileOpenKeepsEverything) {
  test::TempDir dir;
  // The stale content is longer than what is written next, so leftover bytes would show if the
  // file were not truncated.
  write_file(dir / "ggml-base.part", "stale content that is longer");
  auto fd = create_download_file(dir / "ggml-base.part");
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(write_all(fd->get(), "first half, "));
  // The open descriptor follows the renamed file, so the later write lands in `ggml-base.bin`.
  fs::rename(dir / "ggml-base.part", dir / "ggml-base.bin");
  ASSERT_TRUE(write_all(fd->get(), "second half"));
  ASSERT_TRUE(close_checked(std::move(*fd)));
  EXPECT_EQ(read_file(dir / "ggml-base.bin"), "first half, second half");
  EXPECT_EQ(whisper_download_error("Could not resolve host"), "Couldn't download the Whisper model.");
}

}  // namespace
}  // namespace qv
