// Loopback download speed: download_file into a temporary data folder, against what the test
// server sends to a client that only reads. The download path must not be bound by system calls
// or events (anchor: at least 500 MB/s). The data folder lies in memory (/dev/shm when there is
// one), so the disk's write-back does not stand in for the cost of our own path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "runtime/download.h"
#include "tests/support/fake_release_server.h"
#include "tests/support/fake_shell.h"
#include "tests/support/loopback_server.h"

namespace qv {
namespace {

constexpr size_t kSize = 256u << 20;

struct Served {
  Served() {
    auto body = std::make_shared<std::string>(kSize, '\0');
    for (size_t i = 0; i < kSize; i += 4096) (*body)[i] = static_cast<char>(i / 4096);
    sha256 = test::sha256_hex(*body);
    server.route("GET", "/big", [body](const test::HttpRequest&) {
      test::HttpReply r;
      r.shared_body = body;
      return r;
    });
  }
  std::string sha256;
  test::LoopbackServer server;
};

Served& served() {
  static Served s;
  return s;
}

// A data folder in memory, removed at the end.
struct MemoryFolder {
  MemoryFolder() {
    std::string tmpl = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) +
                       "/qvbench-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~MemoryFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Argument 1: checked against the published SHA-256 as well.
void BM_DownloadFile(benchmark::State& state) {
  MemoryFolder data;
  if (data.path.empty()) return state.SkipWithError("no temporary folder");
  auto shell = std::make_shared<test::FakeShell>(data.path);
  const std::string url = served().server.url("/big");
  for (auto _ : state) {
    auto r = download_file(shell, "whisper", url, data.path / "download" / "big.bin", "big.bin",
                           state.range(0) ? std::optional(served().sha256) : std::nullopt);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The ceiling: the same answer read and dropped, with no HTTP client and no file.
void BM_ServerSendRate(benchmark::State& state) {
  std::vector<char> buffer(kDownloadReadSize);
  const int port = served().server.port();
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_ServerSendRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
}  // namespace qv
