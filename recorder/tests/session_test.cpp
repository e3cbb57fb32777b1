#include "session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <numbers>
#include <thread>

#include "common/guarded.h"
#include "fake_backend.h"
#include "tests/support/test_support.h"
#include "wav_read.h"

using namespace qv;
using namespace qv::recorder;
using namespace std::chrono_literals;
using qv::rec::Source;
using qv::test::FakeBackend;
using qv::test::parse_wav;
using qv::test::read_file;
using qv::test::write_file;
using qv::test::TempDir;

namespace {

constexpr const char* kStalledText =
    "That source stopped delivering audio. Recording continues with the remaining source.";

// One session on its own thread, with every event it sends collected.
class Recording {
 public:
  Recording(std::vector<Source> sources, std::string path, std::shared_ptr<FakeBackend> backend,
            SessionConfig config = fast_config(), bool stop_first = false)
      : backend_(std::move(backend)) {
    stop_ = stop_first;
    result_ = std::async(std::launch::async, [=, this] {
      return run_session(
          sources, path, stop_,
          [this](rec::Event e) {
            auto g = events_.lock();
            g->push_back(std::move(e));
          },
          backend_, config);
    });
  }
  ~Recording() {
    stop_ = true;
    if (result_.valid()) result_.wait();
  }

  static SessionConfig fast_config() {
    SessionConfig c;
    c.loopback_open_wait = 20ms;
    return c;
  }

  std::expected<StopSummary, std::string> stop() {
    stop_ = true;
    return result_.get();
  }
  // The session ended by itself within `limit`.
  bool ended_within(std::chrono::milliseconds limit) { return result_.wait_for(limit) == std::future_status::ready; }

  std::vector<rec::Event> events() {
    auto g = events_.lock();
    return *g;
  }
  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (auto& e : events())
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }
  // Waits until `started` (or the end of the session).
  bool wait_started() {
    for (int i = 0; i < 400; ++i) {
      if (!events_of<rec::Started>().empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::shared_ptr<FakeBackend> backend_;
  std::atomic<bool> stop_{false};
  Guarded<std::vector<rec::Event>> events_;
  std::future<std::expected<StopSummary, std::string>> result_;
};

Chunk constant(size_t n, float v) { return Chunk(n, v); }

Chunk sine(size_t n, double freq, double rate, float amp, size_t offset = 0) {
  Chunk c(n);
  for (size_t i = 0; i < n; ++i)
    c[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(i + offset) / rate));
  return c;
}

// A loopback source that opens and delivers what the test gives it through `feed`.
struct LoopbackFeed {
  std::mutex m;
  Sender<Chunk> tx;
  std::shared_ptr<SourceFlags> flags;

  // The sending end, once the loopback thread has started.
  Sender<Chunk> sender() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> g(m);
        if (tx) return tx;
      }
      std::this_thread::sleep_for(2ms);
    }
    return {};
  }
};

std::function<void(Sender<Chunk>, std::shared_ptr<SourceFlags>)> feeding(std::shared_ptr<LoopbackFeed> feed) {
  return [feed](Sender<Chunk> tx, std::shared_ptr<SourceFlags> flags) {
    {
      std::lock_guard<std::mutex> g(feed->m);
      feed->tx = std::move(tx);
      feed->flags = flags;
    }
    while (!flags->stop.load()) std::this_thread::sleep_for(2ms);
  };
}

TEST(Session, OpeningFailuresBecomeWarningsOrOneError) {
  TempDir dir;
  {
    auto backend = std::make_shared<FakeBackend>();
    backend->loopback = [](Sender<Chunk>, std::shared_ptr<SourceFlags> f) { f->fail("Sys gone."); };
    Recording r({Source::system, Source::mic}, (dir / "sub" / "a.wav").string(), backend);
    ASSERT_TRUE(r.wait_started());
    backend->mic(0).tx.send(constant(1000, 0.5f));
    std::this_thread::sleep_for(50ms);
    auto summary = r.stop();
    ASSERT_TRUE(summary.has_value()) << summary.error();
    auto events = r.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], rec::Event(rec::Warning{"Sys gone."}));
    EXPECT_EQ(events[1], rec::Event(rec::Started{(dir / "sub" / "a.wav").string(), {Source::mic}}));
    auto wav = parse_wav(read_file(dir / "sub" / "a.wav"));
    EXPECT_TRUE(wav.valid);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.samples.size(), 1000u);
    EXPECT_EQ(summary->channels, 1);
    EXPECT_EQ(summary->sample_rate, 16000u);
    EXPECT_EQ(summary->bytes, 44u + 2000u);
    EXPECT_EQ(summary->duration_ms, 62u);
  }
  {
    auto backend = std::make_shared<FakeBackend>();
    backend->mic_results = {std::unexpected("No microphone was found.")};
    backend->loopback = [](Sender<Chunk>, std::shared_ptr<SourceFlags> f) { f->lost = true; };  // no text
    Recording r({Source::mic, Source::system}, (dir / "b.wav").string(), backend);
    auto result = r.stop();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No microphone was found. Couldn't open the Windows audio device.");
    EXPECT_TRUE(r.events().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "b.wav"));
  }
  {
    auto backend = std::make_shared<FakeBackend>();
    Recording r({}, (dir / "c.wav").string(), backend);
    EXPECT_EQ(r.stop().error(), "No capture device is available.");
  }
}

TEST(Session, SystemAudioGets250msToFailBeforeItCountsAsOpen) {
  TempDir dir;
  SessionConfig config;  // the product's 250 ms
  for (auto fail_after : {100ms, 400ms}) {
    auto backend = std::make_shared<FakeBackend>();
    backend->loopback = [fail_after](Sender<Chunk>, std::shared_ptr<SourceFlags> f) {
      std::this_thread::sleep_for(fail_after);
      f->fail("Sys gone.");
    };
    auto begun = std::chrono::steady_clock::now();
    Recording r({Source::mic, Source::system}, (dir / "o.wav").string(), backend, config);
    ASSERT_TRUE(r.wait_started());
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);
    auto started = r.events_of<rec::Started>();
    if (fail_after == 100ms) {
      EXPECT_EQ(r.events()[0], rec::Event(rec::Warning{"Sys gone."}));
      EXPECT_EQ(started[0].sources, std::vector<Source>{Source::mic});
    } else {
      EXPECT_TRUE(r.events_of<rec::Warning>().empty());
      EXPECT_EQ(started[0].sources, (std::vector<Source>{Source::mic, Source::system}));
      for (int i = 0; i < 200 && r.events_of<rec::SourceLost>().empty(); ++i) std::this_thread::sleep_for(5ms);
      auto lost = r.events_of<rec::SourceLost>();
      ASSERT_EQ(lost.size(), 1u);
      EXPECT_EQ(lost[0], (rec::SourceLost{Source::system, "Sys gone. Recording continues with the remaining source."}));
    }
    ASSERT_TRUE(r.stop().has_value());
  }
}

TEST(Session, StereoHasMicLeftWhateverTheOrder) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto feed = std::make_shared<LoopbackFeed>();
  backend->loopback = feeding(feed);
  auto path = (dir / "s.wav").string();
  Recording r({Source::system, Source::mic}, path, backend);
  ASSERT_TRUE(r.wait_started());
  EXPECT_EQ(r.events_of<rec::Started>()[0].sources, (std::vector<Source>{Source::system, Source::mic}));
  ASSERT_TRUE(feed->sender().send(constant(3000, -0.25f)));  // 48 kHz: 1000 frames
  backend->mic(0).tx.send(constant(1000, 0.5f));
  std::this_thread::sleep_for(50ms);
  auto summary = r.stop();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  auto wav = parse_wav(read_file(path));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.channels, 2);
  ASSERT_EQ(wav.samples.size(), 2000u);
  EXPECT_EQ(wav.channel(0), std::vector<int16_t>(1000, 16383));
  EXPECT_EQ(wav.channel(1), std::vector<int16_t>(1000, -8191));
  EXPECT_EQ(summary->bytes, read_file(path).size());
}

TEST(Session, FlushAtStopPadsTheShorterQueueWithSilence) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto feed = std::make_shared<LoopbackFeed>();
  backend->loopback = feeding(feed);
  auto path = (dir / "f.wav").string();
  Recording r({Source::mic, Source::system}, path, backend);
  ASSERT_TRUE(r.wait_started());
  backend->mic(0).tx.send(constant(100, 0.5f));  // below the threshold: waits for system audio
  std::this_thread::sleep_for(60ms);
  auto summary = r.stop();
  ASSERT_TRUE(summary.has_value());
  auto wav = parse_wav(read_file(path));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.channel(0), std::vector<int16_t>(100, 16383));
  EXPECT_EQ(wav.channel(1), std::vector<int16_t>(100, 0));
}

TEST(Session, StallRuleBoundaries) {
  struct Case {
    std::vector<size_t> lens;
    uint64_t frames;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {{16001, 0}, 8001, 1},   {{0, 16001}, 8001, 0},         {{16000, 0}, 8001, std::nullopt},
      {{16001, 0}, 8000, std::nullopt}, {{16001}, 9000, std::nullopt}, {{0, 16001, 0}, 8001, 0},
      {{5, 16001}, 8001, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::deque<float>> queues;
    std::vector<size_t> active;
    for (size_t len : c.lens) {
      queues.emplace_back(len, 0.0f);
      active.push_back(active.size());
    }
    EXPECT_EQ(stalled_source(queues, active, c.frames, 8000, 16000), c.want) << c.frames << " " << c.lens[0];
  }
}

TEST(Session, AStalledSourceIsDropped) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto path = (dir / "st.wav").string();
  Recording r({Source::mic, Source::mic}, path, backend);
  ASSERT_TRUE(r.wait_started());
  // Both deliver, then the second goes quiet while the first piles up.
  backend->mic(0).tx.send(constant(9000, 0.1f));
  backend->mic(1).tx.send(constant(9000, 0.1f));
  std::this_thread::sleep_for(40ms);
  backend->mic(0).tx.send(constant(20000, 0.1f));
  for (int i = 0; i < 100 && r.events_of<rec::SourceLost>().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto lost = r.events_of<rec::SourceLost>();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], (rec::SourceLost{Source::mic, kStalledText}));
  auto summary = r.stop();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->channels, 1);
  EXPECT_TRUE(parse_wav(read_file(path)).valid);
}

TEST(Session, ASourceThatLagsUpToOneSecondIsKept) {
  // The default backlog (16000 samples, one second) tolerates a device that delivers late.
  for (size_t lag : {1600u, 8000u, 14000u}) {
    TempDir dir;
    auto backend = std::make_shared<FakeBackend>();
    SessionConfig config = Recording::fast_config();
    ASSERT_EQ(config.stall_backlog, 16000u);
    Recording r({Source::mic, Source::mic}, (dir / "lag.wav").string(), backend, config);
    ASSERT_TRUE(r.wait_started());
    backend->mic(0).tx.send(constant(9000, 0.1f));
    backend->mic(1).tx.send(constant(9000, 0.1f));
    std::this_thread::sleep_for(40ms);
    backend->mic(0).tx.send(constant(lag, 0.1f));
    std::this_thread::sleep_for(40ms);
    backend->mic(1).tx.send(constant(lag, 0.1f));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(r.stop().has_value());
    EXPECT_TRUE(r.events_of<rec::SourceLost>().empty()) << lag;
  }
}

TEST(Session, LostSourcesAndTheEndOfEverySource) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto path = (dir / "l.wav").string();
  Recording r({Source::mic, Source::mic}, path, backend);
  ASSERT_TRUE(r.wait_started());
  backend->mic(0).tx.send(constant(500, 0.5f));
  backend->mic(1).tx.send(constant(500, 0.5f));
  std::this_thread::sleep_for(30ms);
  backend->mic(0).flags->fail("The requested device is no longer available. For example, it has been unplugged.");
  std::this_thread::sleep_for(30ms);
  backend->mic(1).flags->lost = true;  // no text
  ASSERT_TRUE(r.ended_within(2000ms));  // no source left: the session finishes on its own
  auto lost = r.events_of<rec::SourceLost>();
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].message,
            "The requested device is no longer available. For example, it has been unplugged. Recording continues "
            "with the remaining source.");
  EXPECT_EQ(lost[1].message, "The audio device disconnected. Recording continues with the remaining source.");
  auto wav = parse_wav(read_file(path));  // finished before anyone asked to stop
  EXPECT_TRUE(wav.valid);
  EXPECT_EQ(wav.samples.size(), 500u);
  auto summary = r.stop();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->bytes, 1044u);
}

TEST(Session, ImmediateStopGivesAnEmptyFile) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto path = (dir / "e.wav").string();
  Recording r({Source::mic}, path, backend, Recording::fast_config(), /*stop_first=*/true);
  auto summary = r.stop();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, (StopSummary{path, 0, 16000, 1, 44}));
  auto f = read_file(path);
  EXPECT_EQ(qv::test::le32(f, 4), 36u);
  EXPECT_EQ(qv::test::le32(f, 40), 0u);
}

TEST(Session, WriteAndCreateFailures) {
  auto backend = std::make_shared<FakeBackend>();
  {
    Recording r({Source::mic}, "/dev/full", backend);
    ASSERT_TRUE(r.wait_started());
    backend->mic(0).tx.send(constant(6000, 0.5f));
    ASSERT_TRUE(r.ended_within(2000ms));
    EXPECT_EQ(r.stop().error(), "Couldn't write the recording: No space left on device (os error 28)");
  }
  TempDir dir;
  write_file(dir / "file", "x");
  {
    Recording r({Source::mic}, (dir / "file" / "a.wav").string(), backend);
    EXPECT_EQ(r.stop().error(), "Couldn't create the recordings folder: Not a directory (os error 20)");
    EXPECT_TRUE(r.events().empty());
  }
  {
    std::filesystem::create_directory(dir / "taken.wav");
    Recording r({Source::mic}, (dir / "taken.wav").string(), backend);
    EXPECT_EQ(r.stop().error(), "Couldn't create the WAV file: Is a directory (os error 21)");
    EXPECT_EQ(r.events_of<rec::Started>().size(), 1u);
  }
  {
    std::string nul_dir = (dir / "x").string() + std::string(1, '\0') + "y";
    Recording r({Source::mic}, nul_dir + "/a.wav", backend);
    EXPECT_EQ(r.stop().error(),
              "Couldn't create the recordings folder: file name contained an unexpected NUL byte");
    Recording r2({Source::mic}, (dir / "a").string() + std::string(1, '\0') + ".wav", backend);
    EXPECT_EQ(r2.stop().error(), "Couldn't create the WAV file: file name contained an unexpected NUL byte");
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  }
}

TEST(Session, LevelsComeEvery50msAndMeasureTheMix) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  Recording r({Source::mic}, (dir / "q.wav").string(), backend);
  ASSERT_TRUE(r.wait_started());
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(330ms);
  auto silent = r.events_of<rec::Level>();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(silent.size(), 3u);
  EXPECT_LE(silent.size(), static_cast<size_t>(elapsed / 50ms) + 1);
  for (const auto& l : silent) EXPECT_EQ(l, (rec::Level{0.0f, 0.0f}));

  for (int i = 0; i < 3; ++i) backend->mic(0).tx.send(sine(3200, 440, 16000, 0.2f, 3200 * i));
  std::this_thread::sleep_for(120ms);
  auto levels = r.events_of<rec::Level>();
  r.stop();
  float peak = 0, rms = 0;
  for (const auto& l : levels) {
    if (l.peak > peak) {
      peak = l.peak;
      rms = l.rms;
    }
  }
  EXPECT_NEAR(peak, 0.2f, 0.001f);
  EXPECT_NEAR(rms, 0.1414f, 0.002f);
}

TEST(Session, TheSizeLimitEndsTheRecordingWithAFinishedFile) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto config = Recording::fast_config();
  config.wav.max_data_bytes = 1001;  // 500 mono frames
  auto path = (dir / "big.wav").string();
  Recording r({Source::mic}, path, backend, config);
  ASSERT_TRUE(r.wait_started());
  backend->mic(0).tx.send(constant(2000, 0.5f));
  ASSERT_TRUE(r.ended_within(2000ms));
  auto summary = r.stop();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->bytes, 1044u);
  auto wav = parse_wav(read_file(path));
  EXPECT_TRUE(wav.valid);
  EXPECT_EQ(wav.data_size, 1000u);
}

TEST(Session, TeardownWakesASourceBlockedOnAFullChannel) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  std::atomic<bool> sender_done{false};
  // A badly behaved loopback: blocking sends, never looks at `stop`.
  backend->loopback = [&sender_done](Sender<Chunk> tx, std::shared_ptr<SourceFlags>) {
    while (tx.send(Chunk(480, 0.1f))) {
    }
    sender_done = true;
  };
  auto config = Recording::fast_config();
  config.wav.max_data_bytes = 1u << 30;
  Recording r({Source::system}, (dir / "t.wav").string(), backend, config);
  ASSERT_TRUE(r.wait_started());
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  auto summary = r.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(summary.has_value());
  EXPECT_TRUE(sender_done.load());
}

TEST(Session, HeaderIsKeptUpToDateWhileRecording) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto config = Recording::fast_config();
  config.wav.header_refresh = 20ms;
  auto path = (dir / "live.wav").string();
  Recording r({Source::mic}, path, backend, config);
  ASSERT_TRUE(r.wait_started());
  backend->mic(0).tx.send(constant(3000, 0.5f));
  std::this_thread::sleep_for(100ms);
  auto wav = parse_wav(read_file(path));  // read while the session still runs
  EXPECT_TRUE(wav.valid);
  EXPECT_EQ(wav.samples.size(), 3000u);
  r.stop();
}

}  // namespace

namespace {

TEST(Session, DurationComesFromFramesAndSaturates) {
  EXPECT_EQ(duration_ms_of(0), 0u);
  EXPECT_EQ(duration_ms_of(15999), 999u);
  EXPECT_EQ(duration_ms_of(16001), 1000u);
  EXPECT_EQ(duration_ms_of(24000), 1500u);
  EXPECT_EQ(duration_ms_of(UINT64_MAX), UINT64_MAX / 16000);
}

}  // namespace
