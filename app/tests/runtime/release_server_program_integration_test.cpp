// The fake release server as the program other harnesses start, driven by the real downloaders.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "platform/process.h"
#include "runtime/download.h"
#include "runtime/releases.h"
#include "runtime/remote_sources.h"
#include "runtime/whisper_model_download.h"
#include "tests/support/fake_release_server.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// The first line the program prints, within a few seconds.
std::string first_line(int fd) {
  // Reads one byte at a time, allowing up to 5000 ms per byte. It stops at a newline, a timeout,
  // end of file or a read error, so a stalled program cannot hang the test.
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::read(fd, &c, 1) != 1) break;
    line += c;
  }
  // Drops the last character, the newline when a full line was read.
  if (!line.empty()) line.pop_back();
  return line;
}

// Creates the parent folders first, since the served tree is several levels deep.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  test::write_file(p, bytes);
}

// Starts the release server program over a folder tree and drives the real downloaders against it:
// listing, archive, model. It then reads the server's request log and ends the program with
// SIGTERM.
TEST(ReleaseServerProgram, ServesAFolderUntilTerminated) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  const std::string archive(70000, 'w'), model(1000001, 'm');
  put(root / "ggml-org" / "whisper.cpp" / "releases" / "v1.8.0" / "whisper-bin-linux-x64.tar.bz2", archive);
  // An older release with the same asset name; the listing must pick v1.8.0, as the URL check
  // below shows.
  put(root / "ggml-org" / "whisper.cpp" / "releases" / "v1.7.0" / "whisper-bin-linux-x64.tar.bz2", "older");
  put(root / "ggerganov" / "whisper.cpp" / "resolve" / "main" / "ggml-small.bin", model);

  SpawnOptions o;
  o.program = test::fakes_dir() / "fake_release_server";
  o.args = {"--root", root.string()};
  o.out = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  // The program's first line is its base URL, read before any request is made.
  const std::string base = first_line(child->stdout_pipe.get());
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  RemoteSources s;
  s.releases_api = s.releases_download = base;
  s.whisper_model_repo = base + "/ggerganov/whisper.cpp";
  auto listing = fetch_release_listing(whisper_releases_url(s));
  ASSERT_TRUE(listing) << listing.error().text;
  auto asset = find_release_asset(*listing, [&](std::string_view n) { return n == s.whisper_asset; });
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->url, base + "/ggml-org/whisper.cpp/releases/download/v1.8.0/whisper-bin-linux-x64.tar.bz2");
  // The listing carries the archive's sha256, which download_file then checks.
  EXPECT_EQ(asset->sha256, test::sha256_hex(archive));

  auto shell = std::make_shared<test::FakeShell>(dir / "data");
  ASSERT_TRUE(download_file(shell, "whisper", asset->url, dir / "data" / "download" / s.whisper_asset, s.whisper_asset,
                            asset->sha256));
  EXPECT_EQ(read_file(dir / "data" / "download" / s.whisper_asset), archive);
  RuntimeLocks locks;
  ASSERT_TRUE(download_whisper_model(shell, dir / "data", "small", s, kWhisperDownloadTimeoutSecs, &locks));
  EXPECT_EQ(fs::file_size(dir / "data" / "models" / "ggml-small.bin"), model.size());

  // What a harness asserts on: who asked for what, with which user agent.
  auto client = http_client(5);
  ASSERT_TRUE(client);
  auto log = client->get(base + "/__fake/requests");
  ASSERT_TRUE(log);
  auto requests = Json::parse(log->body);
  // The log request itself comes last, as the sixth entry. Entry 0 is the listing request with the
  // app's user agent, and entry 3 the model download, sent with an empty one.
  ASSERT_EQ(requests.size(), 6u) << "the log request itself last: " << requests.dump();
  EXPECT_EQ(requests[0]["target"], "/repos/ggml-org/whisper.cpp/releases?per_page=8");
  EXPECT_EQ(requests[0]["userAgent"], "Quenlivar");
  EXPECT_EQ(requests[3]["target"], "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin");
  EXPECT_EQ(requests[3]["userAgent"], "");

  // The program must exit successfully within 5 s of SIGTERM.
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "stops on SIGTERM";
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace qv
