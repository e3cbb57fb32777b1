// The one answer both servers give for a file of the asset scope: statuses and headers for each
// kind of request, and a 3-hour recording streamed from disk rather than read into memory.
#include "platform/asset_answer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "platform/tests/asset_folders.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> headers_of(const AssetAnswer& a) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : a.headers) m[k] = v;
  return m;
}

// Everything `send_asset_answer` writes, read from the other end of a socket pair.
std::string sent(const AssetAnswer& a, bool head_only) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(theirs.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(send_asset_answer(ours.get(), a, head_only));
  ours.reset();
  reader.join();
  return got;
}

using Answer = test::AssetFolders;

TEST_F(Answer, StatusHeadersAndBytesForEachKindOfRequest) {
  struct Case {
    fs::path path;
    std::string range;
    int status;
    std::string content_range, length, body;
  } cases[] = {
      {wav, "", 200, "", "14", "RIFF0123456789"},
      {wav, "bytes=4-7", 206, "bytes 4-7/14", "4", "0123"},
      {wav, "bytes=10-", 206, "bytes 10-13/14", "4", "6789"},
      {wav, "bytes=-3", 206, "bytes 11-13/14", "3", "789"},
      {wav, "bytes=14-", 416, "bytes */14", "0", ""},
      {tmp / "outside.wav", "", 404, "", "9", "Not found"},
      {tmp / "outside-missing.wav", "", 404, "", "9", "Not found"},
      {data / "recordings" / ".." / ".." / "outside.wav", "", 404, "", "9", "Not found"},
      {data / "recordings" / "link.wav", "", 404, "", "9", "Not found"},
      {data / "recordings" / "fifo.wav", "", 403, "", "9", "Forbidden"},
      {data / "recordings", "", 403, "", "9", "Forbidden"},
      {data / "recordings" / "missing.wav", "", 404, "", "9", "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + c.range);
    auto a = answer_asset(encode(c.path), c.range, {data});
    EXPECT_EQ(a.status, c.status);
    auto h = headers_of(a);
    EXPECT_EQ(h["Content-Length"], c.length);
    EXPECT_EQ(h["Content-Range"], c.content_range);
    EXPECT_EQ(h["Content-Type"], a.file ? "audio/wav" : (c.status == 416 ? "audio/wav" : "text/plain"));
    EXPECT_EQ(h["Accept-Ranges"], c.status < 300 || c.status == 416 ? "bytes" : "");
    std::string wire = sent(a, false);
    auto body = wire.substr(wire.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(wire.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << wire;
    // HEAD: the same head, no body.
    auto head = sent(answer_asset(encode(c.path), c.range, {data}), true);
    EXPECT_EQ(head, wire.substr(0, wire.size() - body.size()));
  }
}

// Peak resident memory of this process, in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(Answer, AThreeHourRecordingIsStreamedFromDiskNotReadIntoMemory) {
  // 3 h of 16 kHz 16-bit stereo: 691,200,000 bytes, sparse, with marks at the start, the middle
  // and the end to show the right bytes arrive.
  constexpr std::uint64_t kSize = 3ull * 3600 * 16000 * 2 * 2;
  constexpr std::uint64_t kMiddle = kSize / 2;
  const fs::path big = data / "recordings" / "long.wav";
  {
    UniqueFd fd(::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
    ASSERT_EQ(::pwrite(fd.get(), "RIFF", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "MIDL", 4, kMiddle), 4);
    ASSERT_EQ(::pwrite(fd.get(), "TAIL", 4, kSize - 4), 4);
  }
  const std::uint64_t before = peak_rss();

  for (const std::string& range : {std::string(), "bytes=" + std::to_string(kMiddle) + "-"}) {
    SCOPED_TRACE(range);
    auto a = answer_asset(encode(big), range, {data});
    const std::uint64_t first = range.empty() ? 0 : kMiddle;
    EXPECT_EQ(a.status, range.empty() ? 200 : 206);
    EXPECT_EQ(headers_of(a)["Content-Length"], std::to_string(kSize - first));
    // The reader keeps only what it checks: the count, the first four bytes and the last four.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    std::uint64_t body = 0;
    std::string start, tail;
    auto take = [&](std::string_view piece) {
      body += piece.size();
      if (start.size() < 4) start += piece.substr(0, 4 - start.size());
      tail += piece.substr(piece.size() > 4 ? piece.size() - 4 : 0);
      tail.erase(0, tail.size() > 4 ? tail.size() - 4 : 0);
    };
    std::thread reader([&] {
      std::string buf(1 << 16, '\0'), head;
      bool in_body = false;
      ssize_t n;
      while ((n = ::read(theirs.get(), buf.data(), buf.size())) > 0) {
        std::string_view piece(buf.data(), static_cast<size_t>(n));
        if (in_body) {
          take(piece);
          continue;
        }
        head.append(piece);
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
          in_body = true;
          take(std::string_view(head).substr(end + 4));
        }
      }
    });
    EXPECT_TRUE(send_asset_answer(ours.get(), a, false));
    ours.reset();
    reader.join();
    EXPECT_EQ(body, kSize - first);
    EXPECT_EQ(start, range.empty() ? "RIFF" : "MIDL");
    EXPECT_EQ(tail, "TAIL");
  }
  // Each pass sent hundreds of megabytes; what this process held at its peak grew by far less.
  EXPECT_LT(peak_rss() - before, 32u << 20) << "before " << before << ", after " << peak_rss();
}

}  // namespace
}  // namespace qv
