// Imports of a name that another program keeps swapping between a FLAC file and a FIFO: each one
// ends, with a meeting or with "That audio file is no longer on this PC.", on the built-in road and
// on the FFmpeg road (the fake, which reads its input as ffmpeg does, and the real program). None
// may wait for a writer of the FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio_fixtures.h"
#include "import/import_audio.h"
#include "import_app.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGone = "That audio file is no longer on this PC.";

// Keeps `target` flipping between the file behind `a` and the one behind `b`: each flip puts a new
// link in place with rename(), so the name always exists and names one or the other.
class NameSwapper {
 public:
  NameSwapper(fs::path target, fs::path a, fs::path b) : target_(std::move(target)) {
    thread_ = std::thread([this, a = std::move(a), b = std::move(b)] {
      const fs::path staging = target_.string() + ".next";
      for (bool first = true; !stop_.load(); first = !first) {
        ::unlink(staging.c_str());
        if (::link((first ? a : b).c_str(), staging.c_str()) != 0 || ::rename(staging.c_str(), target_.c_str()) != 0)
          ADD_FAILURE() << "swap failed: " << errno;
      }
      // It ends on the file, so an import it released finds nothing left to wait for.
      ::unlink(staging.c_str());
      if (::link(a.c_str(), staging.c_str()) != 0 || ::rename(staging.c_str(), target_.c_str()) != 0)
        ADD_FAILURE() << "last swap failed: " << errno;
    });
  }
  ~NameSwapper() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  fs::path target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts answers; waits for all of them with a deadline.
class Answers {
 public:
  void add(std::expected<Meeting, std::string> m) {
    std::lock_guard<std::mutex> lock(mu_);
    all_.push_back(std::move(m));
    cv_.notify_all();
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return all_.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_.size();
  }
  std::vector<std::expected<Meeting, std::string>> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(all_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::expected<Meeting, std::string>> all_;
};

struct Road {
  const char* name;
  std::function<std::optional<fs::path>(const fs::path& dir)> ffmpeg;
  int imports;
  uint64_t duration_ms;  // of a meeting made from the file
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class ImportFifoSwap : public ::testing::TestWithParam<Road> {};

TEST_P(ImportFifoSwap, EveryImportIsAnsweredWithoutWaitingOnTheFifo) {
  const Road& road = GetParam();
  test::ImportApp app;
  test::WavLayout cd;
  cd.rate = 44100;
  cd.channels = 2;
  test::write_file(app.files / "talk.wav", test::make_wav(cd, test::pcm16(std::vector<int16_t>(2 * 44100, 3000))));
  test::ffmpeg({"-i", (app.files / "talk.wav").string(), (app.files / "talk.flac").string()});
  const fs::path fifo = app.files / "pipe.flac";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto ffmpeg = road.ffmpeg(app.files.path());
  const ConvertOptions convert{[&] { return ffmpeg; }};

  const fs::path picked = app.files / "picked.flac";
  NameSwapper swapper(picked, app.files / "talk.flac", fifo);
  Answers answers;
  constexpr int kThreads = 4;
  std::vector<std::thread> importers;
  for (int t = 0; t < kThreads; ++t)
    importers.emplace_back([&, t] {
      for (int i = t; i < road.imports; i += kThreads) answers.add(import_audio(*app.state, picked.string(), convert));
    });

  const bool all_answered = answers.wait_for(static_cast<size_t>(road.imports), 30s);
  const size_t stuck = static_cast<size_t>(road.imports) - answers.count();
  swapper.stop();
  // Imports that wait on the FIFO are let go (a writer comes and leaves), so the test ends either way.
  while (!answers.wait_for(static_cast<size_t>(road.imports), 20ms)) {
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  for (auto& t : importers) t.join();
  EXPECT_TRUE(all_answered) << stuck << " of " << road.imports << " imports waited on the FIFO";

  int meetings = 0;
  for (const auto& m : answers.take()) {
    if (m) {
      ++meetings;
      EXPECT_NEAR(static_cast<double>(m->duration_ms), static_cast<double>(road.duration_ms), 5.0);
    } else {
      EXPECT_EQ(m.error(), kGone);
    }
  }
  EXPECT_EQ(app.meetings().size(), static_cast<size_t>(meetings));
  EXPECT_EQ(app.recordings().size(), static_cast<size_t>(meetings)) << "nothing but the meetings' recordings";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ImportFifoSwap,
    ::testing::Values(Road{"builtin", [](const fs::path&) { return std::optional<fs::path>(); }, 120, 1000},
                      Road{"fake_ffmpeg", [](const fs::path& dir) { return std::optional(test::fake_ffmpeg(dir, "ok")); },
                           120, 1500},
                      Road{"real_ffmpeg", [](const fs::path&) { return find_in_path("ffmpeg"); }, 40, 1000}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
