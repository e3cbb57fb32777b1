// The PulseAudio backend when the server is missing or never answers: every source fails with
// its step's text, at once or at the step's deadline, and a stop ends a waiting capture thread.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/files.h"
#include "pulse_backend.h"
#include "tests/support/test_support.h"

namespace qv::recorder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A unix socket that takes connections into its backlog and never says a word: a sound server
// that hangs.
class SilentServer {
 public:
  explicit SilentServer(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = path.string();
    EXPECT_LT(p.size(), sizeof a.sun_path);
    std::copy(p.begin(), p.end(), a.sun_path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentServer() { ::close(fd_); }

  // Whether a client has connected within `limit`; it is then kept waiting for an answer.
  bool await_client(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    client_.reset(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(client_);
  }

 private:
  int fd_ = -1;
  UniqueFd client_;
};

struct LoopbackRun {
  std::shared_ptr<SourceFlags> flags = std::make_shared<SourceFlags>();
  Receiver<Chunk> rx;
  std::thread thread;
  explicit LoopbackRun(std::shared_ptr<AudioBackend> b) {
    auto [tx, r] = make_channel<Chunk>(kCaptureChannelChunks);
    rx = std::move(r);
    thread = std::thread([b, tx = std::move(tx), f = flags]() mutable { b->capture_loopback(std::move(tx), f); });
  }
  ~LoopbackRun() {
    flags->stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST(PulseBackend, NoServerFailsAtOnceWithEachSourcesText) {
  test::TempDir tmp;
  auto backend = pulse_audio_backend({5000ms, "unix:" + (tmp / "none").string()});
  const auto t0 = Clock::now();
  auto mic = backend->open_microphone();
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), "Couldn't list microphones: A backend-specific error has occurred: Connection refused");

  LoopbackRun run(backend);
  run.thread.join();
  EXPECT_LT(Clock::now() - t0, 250ms);
  EXPECT_TRUE(run.flags->lost);
  EXPECT_EQ(run.flags->message(), "Couldn't list Windows audio devices: Connection refused (0x00000006)");
  // The sending end is gone with the thread.
  EXPECT_EQ(run.rx.try_recv().error(), RecvError::disconnected);
}

TEST(PulseBackend, AServerThatNeverAnswersFailsAtTheStepsDeadline) {
  test::TempDir tmp;
  SilentServer server(tmp / "native");
  auto backend = pulse_audio_backend({150ms, "unix:" + (tmp / "native").string()});

  auto t0 = Clock::now();
  auto mic = backend->open_microphone();
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), "Couldn't list microphones: A backend-specific error has occurred: Timeout");
  EXPECT_LT(Clock::now() - t0, 2s);

  t0 = Clock::now();
  LoopbackRun run(backend);
  run.thread.join();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(run.flags->message(), "Couldn't list Windows audio devices: Timeout (0x00000008)");
}

TEST(PulseBackend, StopEndsACaptureThreadThatWaitsForTheServer) {
  test::TempDir tmp;
  SilentServer server(tmp / "native");
  auto backend = pulse_audio_backend({10000ms, "unix:" + (tmp / "native").string()});
  LoopbackRun run(backend);
  ASSERT_TRUE(server.await_client(5s));  // the capture thread now waits for the server
  const auto t0 = Clock::now();
  run.flags->stop = true;
  run.thread.join();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_FALSE(run.flags->lost);
  EXPECT_EQ(run.flags->message(), "");
}

}  // namespace
}  // namespace qv::recorder
