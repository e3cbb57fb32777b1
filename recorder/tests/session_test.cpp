/*
 * Drives the recording session against a fake capture backend and a manual clock, then checks the
 * events it sends, the summary finish() returns and the WAV file read back with parse_wav. Most
 * tests build a Stepped, call open(), feed chunks through the fake's per-source senders, run
 * passes through step() and end with finish(). Two tests use run_session, which loops by itself
 * until stop is set or no source is left. The manual clock makes timing exact: its sleeps either
 * move it on by themselves or wait for the test to advance it, so the 250 ms look and the 50 ms
 * level interval come out as fixed numbers. stalled_source and duration_ms_of are checked on their
 * own with boundary inputs.
 */
#include "session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <numbers>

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
using Sleeps = ManualClock::Sleeps;

namespace {

// The text a SourceLost carries when the stall rule drops a source, as AStalledSourceIsDropped
// expects.
constexpr const char* kStalledText =
    "That source stopped delivering audio. Recording continues with the remaining source.";

// Bounds the real-time waits for the fakes' threads; nothing waits this long unless a test fails.
Clock::SteadyTime real_deadline() { return std::chrono::steady_clock::now() + 10s; }

// One session that the test drives itself: it calls open(), pass() and finish() and moves the
// manual clock, whose sleeps (the idle pause, the look at system audio) move it on by themselves.
// Every event is kept with the clock's time when it was sent.
class Stepped {
 public:
  // Members are built in declaration order, so clock, path, t0 and events_ exist before the
  // session, whose callback calls keep() and whose config points at clock. t0 is the clock's time
  // before anything has run, the zero that times_of() measures from.
  Stepped(std::vector<Source> sources, const std::filesystem::path& path, std::shared_ptr<FakeBackend> backend,
          SessionConfig config = {})
      : path(path.string()),
        t0(clock.steady_now()),
        session(std::move(sources), path.string(), [this](rec::Event e) { keep(std::move(e)); }, std::move(backend),
                on_clock(std::move(config))) {}

  // open() on another thread while the clock holds the session in its 250 ms look at system audio;
  // `at_look` runs then, before the look.
  std::expected<void, std::string> open_looking(const std::function<void()>& at_look) {
    // In wait mode a sleep on the clock blocks until the test advances it, so the session stays
    // inside its look for as long as at_look needs.
    clock.set_sleeps(Sleeps::wait);
    auto opened = std::async(std::launch::async, [this] { return session.open(); });
    // Returns once one thread sleeps on the clock, here the session inside its look.
    EXPECT_TRUE(clock.await_waiting(1, clock.steady_now() + 250ms));
    at_look();
    // Ends the look; open() then counts the sources still standing and returns.
    clock.advance(250ms);
    auto result = opened.get();
    // Back to sleeps that move the clock on by themselves, which step() and the idle pauses rely
    // on.
    clock.set_sleeps(Sleeps::advance);
    return result;
  }

  // One pass that must not fail; whether the recording goes on.
  bool step() {
    // An error fails the test with its text; value_or(false) then reads as the recording having
    // ended.
    auto more = session.pass();
    EXPECT_TRUE(more.has_value()) << more.error();
    return more.value_or(false);
  }

  std::vector<rec::Event> events() {
    std::vector<rec::Event> out;
    // Copies under the lock because events can come from another thread, as open() does inside
    // open_looking.
    for (auto& [at, e] : *events_.lock()) out.push_back(e);
    return out;
  }
  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (auto& e : events())
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }
  // The clock's times, since the start, of the events of one kind.
  template <class E>
  std::vector<std::chrono::milliseconds> times_of() {
    std::vector<std::chrono::milliseconds> out;
    for (auto& [at, e] : *events_.lock())
      if (std::holds_alternative<E>(e)) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - t0));
    return out;
  }

  ManualClock clock;
  const std::string path;
  const Clock::SteadyTime t0;

 private:
  // Points the session at this wrapper's manual clock, whatever clock the caller's config held.
  SessionConfig on_clock(SessionConfig config) {
    config.clock = &clock;
    return config;
  }
  // Stamps each event with the clock's time when the session sent it; the lock covers events sent
  // from open_looking's thread.
  void keep(rec::Event e) { events_.lock()->emplace_back(clock.steady_now(), std::move(e)); }

  Guarded<std::vector<std::pair<Clock::SteadyTime, rec::Event>>> events_;

 public:
  // Declared last so it is destroyed first: its threads stop and its callback goes quiet before
  // events_ and clock go away.
  Session session;
};

// A chunk of n samples all at v, for checks on exact 16-bit values.
Chunk constant(size_t n, float v) { return Chunk(n, v); }

// offset continues the phase, so chunks made with offsets 0, n and 2n join into one unbroken sine.
Chunk sine(size_t n, double freq, double rate, float amp, size_t offset = 0) {
  Chunk c(n);
  for (size_t i = 0; i < n; ++i)
    c[i] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(i + offset) / rate));
  return c;
}

// System audio that opens, hands its sending end to the test through the returned receiver, and
// ends its thread.
Receiver<Sender<Chunk>> feed_system_audio(FakeBackend& backend) {
  // Unbounded, so the fake never blocks while handing over its sender.
  auto channel = make_channel<Sender<Chunk>>(unbounded);
  // The fake hands this the sender the session reads system audio from; passing it out lets the
  // test send chunks as system audio.
  backend.loopback = [give = channel.first](Sender<Chunk> tx, std::shared_ptr<SourceFlags>) mutable {
    give.send(std::move(tx));
  };
  return std::move(channel.second);
}

// System audio that fails with `text` (none: `lost` alone) once `clock` has moved `after` on,
// and then says so through the returned receiver.
Receiver<bool> failing_system_audio(FakeBackend& backend, Clock& clock, std::chrono::milliseconds after,
                                    std::optional<std::string> text) {
  auto channel = make_channel<bool>(unbounded);
  backend.loopback = [done = channel.first, &clock, after, text](Sender<Chunk>,
                                                                  std::shared_ptr<SourceFlags> flags) mutable {
    // A sleep on the test's clock: in wait mode it holds until the test has advanced the clock by
    // after.
    clock.sleep_for(after);
    if (text) {
      flags->fail(*text);
    } else {
      // lost without a text leaves the wording to the session, as the open error and SourceLost
      // messages below show.
      flags->lost = true;
    }
    // Lets the test wait until the failure is set before it moves the session on.
    done.send(true);
  };
  return std::move(channel.second);
}

TEST(Session, OpeningFailuresBecomeWarningsOrOneError) {
  TempDir dir;
  {
    auto backend = std::make_shared<FakeBackend>();
    Stepped r({Source::system, Source::mic}, dir / "sub" / "a.wav", backend);
    auto failed = failing_system_audio(*backend, r.clock, 0ms, "Sys gone.");
    // The failure is awaited inside the look, so it is set before the look ends and counts as an
    // opening failure: a Warning first, then Started with the mic alone.
    ASSERT_TRUE(r.open_looking([&] { EXPECT_TRUE(failed.recv_until(real_deadline())); }));
    backend->mic(0).tx.send(constant(1000, 0.5f));
    EXPECT_TRUE(r.step());
    auto summary = r.session.finish();
    ASSERT_TRUE(summary.has_value()) << summary.error();
    auto events = r.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], rec::Event(rec::Warning{"Sys gone."}));
    EXPECT_EQ(events[1], rec::Event(rec::Started{r.path, {Source::mic}}));
    auto wav = parse_wav(read_file(dir / "sub" / "a.wav"));
    EXPECT_TRUE(wav.valid);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.samples.size(), 1000u);
    EXPECT_EQ(summary->channels, 1);
    EXPECT_EQ(summary->sample_rate, 16000u);
    // 1000 mono 16-bit frames: 2000 data bytes after the 44-byte header, and 1000 * 1000 / 16000 =
    // 62.5 ms, cut to 62.
    EXPECT_EQ(summary->bytes, 44u + 2000u);
    EXPECT_EQ(summary->duration_ms, 62u);
  }
  {
    auto backend = std::make_shared<FakeBackend>();
    backend->mic_results = {std::unexpected("No microphone was found.")};
    Stepped r({Source::mic, Source::system}, dir / "b.wav", backend);
    auto failed = failing_system_audio(*backend, r.clock, 0ms, std::nullopt);  // no text
    auto result = r.open_looking([&] { EXPECT_TRUE(failed.recv_until(real_deadline())); });
    ASSERT_FALSE(result.has_value());
    // When no source opens, both failure texts are joined into one error, the silent loss giving
    // its own wording, and neither events nor a file appear.
    EXPECT_EQ(result.error(), "No microphone was found. Couldn't open the Windows audio device.");
    EXPECT_TRUE(r.events().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "b.wav"));
  }
  {
    Stepped r({}, dir / "c.wav", std::make_shared<FakeBackend>());
    // An empty source list is an error of its own.
    EXPECT_EQ(r.session.open().error(), "No capture device is available.");
  }
}

TEST(Session, SystemAudioGets250msToFailBeforeItCountsAsOpen) {
  TempDir dir;
  // 100 ms falls inside the 250 ms look, 400 ms after it.
  for (auto fail_after : {100ms, 400ms}) {
    auto backend = std::make_shared<FakeBackend>();
    Stepped r({Source::mic, Source::system}, dir / "o.wav", backend);  // the product's 250 ms
    auto failed = failing_system_audio(*backend, r.clock, fail_after, "Sys gone.");
    r.clock.set_sleeps(Sleeps::wait);
    auto opened = std::async(std::launch::async, [&] { return r.session.open(); });
    // Two sleepers on the clock: the session's look and the source's wait before it fails.
    ASSERT_TRUE(r.clock.await_waiting(2));  // the session's look and the source's failure
    if (fail_after == 100ms) {
      // Advancing 100 ms wakes the failing source; the next 150 ms completes the look, which then
      // finds it failed.
      r.clock.advance(100ms);
      ASSERT_TRUE(failed.recv_until(real_deadline()));
      r.clock.advance(150ms);
      ASSERT_TRUE(opened.get());
      EXPECT_EQ(r.events()[0], rec::Event(rec::Warning{"Sys gone."}));
      EXPECT_EQ(r.events_of<rec::Started>()[0].sources, std::vector<Source>{Source::mic});
    } else {
      // The look ends first with both sources open; the failure 150 ms later reaches the session
      // only at its next pass, as a SourceLost.
      r.clock.advance(250ms);
      ASSERT_TRUE(opened.get());
      EXPECT_TRUE(r.events_of<rec::Warning>().empty());
      EXPECT_EQ(r.events_of<rec::Started>()[0].sources, (std::vector<Source>{Source::mic, Source::system}));
      r.clock.advance(150ms);
      ASSERT_TRUE(failed.recv_until(real_deadline()));
      // step() needs the clock to move on by itself again.
      r.clock.set_sleeps(Sleeps::advance);
      EXPECT_TRUE(r.step());
      auto lost = r.events_of<rec::SourceLost>();
      ASSERT_EQ(lost.size(), 1u);
      EXPECT_EQ(lost[0], (rec::SourceLost{Source::system, "Sys gone. Recording continues with the remaining source."}));
    }
    // Started is sent only when the look ends, whichever way the source went.
    EXPECT_EQ(r.times_of<rec::Started>(), std::vector{250ms});  // never sooner
    ASSERT_TRUE(r.session.finish().has_value());
  }
}

TEST(Session, StereoHasMicLeftWhateverTheOrder) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto feed = feed_system_audio(*backend);
  // System is listed first, yet the file puts the mic in channel 0.
  Stepped r({Source::system, Source::mic}, dir / "s.wav", backend);
  ASSERT_TRUE(r.session.open());
  EXPECT_EQ(r.events_of<rec::Started>()[0].sources, (std::vector<Source>{Source::system, Source::mic}));
  auto system = feed.recv_until(real_deadline());
  ASSERT_TRUE(system);
  ASSERT_TRUE(system->send(constant(3000, -0.25f)));  // 48 kHz: 1000 frames
  backend->mic(0).tx.send(constant(1000, 0.5f));
  EXPECT_TRUE(r.step());
  auto summary = r.session.finish();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  auto wav = parse_wav(read_file(r.path));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.channels, 2);
  ASSERT_EQ(wav.samples.size(), 2000u);
  // The expected values are 0.5 and -0.25 times 32767 with the fraction dropped: 16383 and -8191.
  EXPECT_EQ(wav.channel(0), std::vector<int16_t>(1000, 16383));
  EXPECT_EQ(wav.channel(1), std::vector<int16_t>(1000, -8191));
  // bytes counts the whole file, header included.
  EXPECT_EQ(summary->bytes, read_file(r.path).size());
}

TEST(Session, FlushAtStopPadsTheShorterQueueWithSilence) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  auto feed = feed_system_audio(*backend);
  Stepped r({Source::mic, Source::system}, dir / "f.wav", backend);
  ASSERT_TRUE(r.session.open());
  backend->mic(0).tx.send(constant(100, 0.5f));  // below the threshold: waits for system audio
  EXPECT_TRUE(r.step());
  // finish() writes the 100 waiting mic frames and fills the system channel, which got nothing,
  // with zeros.
  ASSERT_TRUE(r.session.finish().has_value());
  auto wav = parse_wav(read_file(r.path));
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
  // A source counts as stalled only when its queue is empty while another queue holds more than
  // 16000 samples and frames exceed 8000: {16001, 0} at 8001 gives 1. Exactly 16000 queued,
  // exactly 8000 frames, a single source, or a lagging queue holding 5 samples give none. With two
  // empty queues the first, 0, is reported.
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
      // Every source is active, with indices matching the queues.
      active.push_back(active.size());
    }
    EXPECT_EQ(stalled_source(queues, active, c.frames, 8000, 16000), c.want) << c.frames << " " << c.lens[0];
  }
}

TEST(Session, AStalledSourceIsDropped) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  Stepped r({Source::mic, Source::mic}, dir / "st.wav", backend);
  ASSERT_TRUE(r.session.open());
  // Both deliver, then the second goes quiet while the first piles up.
  backend->mic(0).tx.send(constant(9000, 0.1f));
  backend->mic(1).tx.send(constant(9000, 0.1f));
  // 9000 frames from each take the recording past the 8000-frame mark the stall rule needs.
  EXPECT_TRUE(r.step());
  // 20000 more on mic 0 with nothing on mic 1: mic 0's queue passes 16000 while mic 1's is empty,
  // so mic 1 is dropped.
  backend->mic(0).tx.send(constant(20000, 0.1f));
  EXPECT_TRUE(r.step());
  auto lost = r.events_of<rec::SourceLost>();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], (rec::SourceLost{Source::mic, kStalledText}));
  auto summary = r.session.finish();
  ASSERT_TRUE(summary.has_value());
  // Only the mic that kept delivering remains: one channel.
  EXPECT_EQ(summary->channels, 1);
  EXPECT_TRUE(parse_wav(read_file(r.path)).valid);
}

TEST(Session, ASourceThatLagsUpToOneSecondIsKept) {
  // The default backlog (16000 samples, one second) tolerates a device that delivers late.
  for (size_t lag : {1600u, 8000u, 14000u}) {
    TempDir dir;
    auto backend = std::make_shared<FakeBackend>();
    Stepped r({Source::mic, Source::mic}, dir / "lag.wav", backend);
    ASSERT_TRUE(r.session.open());
    backend->mic(0).tx.send(constant(9000, 0.1f));
    backend->mic(1).tx.send(constant(9000, 0.1f));
    EXPECT_TRUE(r.step());
    // mic 0 runs ahead by lag samples, under 16000 in every case, before mic 1 catches up.
    backend->mic(0).tx.send(constant(lag, 0.1f));
    EXPECT_TRUE(r.step());
    backend->mic(1).tx.send(constant(lag, 0.1f));
    EXPECT_TRUE(r.step());
    ASSERT_TRUE(r.session.finish().has_value());
    EXPECT_TRUE(r.events_of<rec::SourceLost>().empty()) << lag;
  }
}

TEST(Session, LostSourcesAndTheEndOfEverySource) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  Stepped r({Source::mic, Source::mic}, dir / "l.wav", backend);
  ASSERT_TRUE(r.session.open());
  backend->mic(0).tx.send(constant(500, 0.5f));
  backend->mic(1).tx.send(constant(500, 0.5f));
  EXPECT_TRUE(r.step());
  // A fail() text comes back with the continue sentence added, since one source still remains.
  backend->mic(0).flags->fail("The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_TRUE(r.step());
  backend->mic(1).flags->lost = true;  // no text
  EXPECT_FALSE(r.step());              // no source left: the recording has ended by itself
  auto lost = r.events_of<rec::SourceLost>();
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].message,
            "The requested device is no longer available. For example, it has been unplugged. Recording continues "
            "with the remaining source.");
  // The last one leaves nothing to record, and says so.
  EXPECT_EQ(lost[1].message, "The audio device disconnected. No source is left to record.");
  auto summary = r.session.finish();
  ASSERT_TRUE(summary.has_value());
  // 500 16-bit samples: 1000 data bytes plus the 44-byte header.
  EXPECT_EQ(summary->bytes, 1044u);
  auto wav = parse_wav(read_file(r.path));
  EXPECT_TRUE(wav.valid);
  EXPECT_EQ(wav.samples.size(), 500u);
}

TEST(Session, SourcesLostTogetherLeaveNoneToContinueWith) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  Stepped r({Source::mic, Source::mic}, dir / "t.wav", backend);
  ASSERT_TRUE(r.session.open());
  backend->mic(0).flags->fail("The first is gone.");
  backend->mic(1).flags->fail("The second is gone.");
  // Both go in the same pass, so neither message says recording continues.
  EXPECT_FALSE(r.step());
  auto lost = r.events_of<rec::SourceLost>();
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].message, "The first is gone. No source is left to record.");
  EXPECT_EQ(lost[1].message, "The second is gone. No source is left to record.");
  EXPECT_TRUE(r.session.finish().has_value());
}

TEST(Session, RunningSessionEndsByItselfOnceEverySourceIsGone) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  ManualClock clock;
  SessionConfig config;
  config.clock = &clock;
  std::atomic<bool> stop{false};  // never set
  const auto path = (dir / "gone.wav").string();
  // The microphone delivers, and is unplugged once the first level has been reported.
  auto events = [&](rec::Event e) {
    if (std::holds_alternative<rec::Started>(e)) backend->mic(0).tx.send(constant(500, 0.5f));
    if (std::holds_alternative<rec::Level>(e)) backend->mic(0).flags->lost = true;
  };
  // run_session loops until stop is set or no source is left; here it ends by itself once the mic
  // is lost.
  auto summary = run_session({Source::mic}, path, stop, events, backend, config);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  // 500 frames at 16000 Hz give 31.25 ms, cut to 31, and 44 + 1000 = 1044 bytes.
  EXPECT_EQ(*summary, (StopSummary{path, 31, 16000, 1, 1044}));
  EXPECT_TRUE(parse_wav(read_file(path)).valid);
}

TEST(Session, ImmediateStopGivesAnEmptyFile) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  ManualClock clock;
  SessionConfig config;
  config.clock = &clock;
  std::atomic<bool> stop{true};
  const auto path = (dir / "e.wav").string();
  std::vector<rec::Event> events;
  auto summary = run_session({Source::mic}, path, stop, [&](rec::Event e) { events.push_back(e); }, backend, config);
  ASSERT_TRUE(summary.has_value());
  // With stop already set no audio is written: only the 44-byte header.
  EXPECT_EQ(*summary, (StopSummary{path, 0, 16000, 1, 44}));
  EXPECT_EQ(events, (std::vector<rec::Event>{rec::Started{path, {Source::mic}}}));  // `started` all the same
  auto f = read_file(path);
  // The RIFF size at offset 4 is 36 and the data size at offset 40 is 0: the header is finished
  // even for an empty recording.
  EXPECT_EQ(qv::test::le32(f, 4), 36u);
  EXPECT_EQ(qv::test::le32(f, 40), 0u);
}

TEST(Session, WriteAndCreateFailures) {
  auto backend = std::make_shared<FakeBackend>();
  {
    // /dev/full opens, but every write fails with ENOSPC, so open() succeeds and the first pass
    // that writes returns the error.
    Stepped r({Source::mic}, "/dev/full", backend);
    ASSERT_TRUE(r.session.open());
    backend->mic(0).tx.send(constant(6000, 0.5f));
    auto failed = r.session.pass();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Couldn't write the recording: No space left on device (os error 28)");
  }
  TempDir dir;
  write_file(dir / "file", "x");
  {
    Stepped r({Source::mic}, dir / "file" / "a.wav", backend);
    // A plain file stands where a folder must go: folder creation fails before any event is sent.
    EXPECT_EQ(r.session.open().error(), "Couldn't create the recordings folder: Not a directory (os error 20)");
    EXPECT_TRUE(r.events().empty());
  }
  {
    std::filesystem::create_directory(dir / "taken.wav");
    Stepped r({Source::mic}, dir / "taken.wav", backend);
    EXPECT_EQ(r.session.open().error(), "Couldn't create the WAV file: Is a directory (os error 21)");
    // The WAV file is created after Started is sent, so this failure follows one Started event.
    EXPECT_EQ(r.events_of<rec::Started>().size(), 1u);
  }
  {
    // A NUL in the folder part, then in the file name: each is reported by the step it breaks, and
    // nothing named by the text before the NUL is created.
    std::string nul_dir = (dir / "x").string() + std::string(1, '\0') + "y";
    Stepped r({Source::mic}, nul_dir + "/a.wav", backend);
    EXPECT_EQ(r.session.open().error(),
              "Couldn't create the recordings folder: file name contained an unexpected NUL byte");
    Stepped r2({Source::mic}, (dir / "a").string() + std::string(1, '\0') + ".wav", backend);
    EXPECT_EQ(r2.session.open().error(), "Couldn't create the WAV file: file name contained an unexpected NUL byte");
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  }
}

TEST(Session, LevelsComeEvery50msAndMeasureTheMix) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  Stepped r({Source::mic}, dir / "q.wav", backend);
  ASSERT_TRUE(r.session.open());
  // Idle passes pause 8 ms each: a level is due at the first pass 50 ms or more after the last.
  while (r.clock.steady_now() - r.t0 < 330ms) EXPECT_TRUE(r.step());
  auto silent = r.events_of<rec::Level>();
  // Each level comes at the seventh idle pass after the previous one, since six pauses make only
  // 48 ms: 7 * 8 ms = 56 ms.
  EXPECT_EQ(r.times_of<rec::Level>(), (std::vector{56ms, 112ms, 168ms, 224ms, 280ms, 336ms}));
  for (const auto& l : silent) EXPECT_EQ(l, (rec::Level{0.0f, 0.0f}));

  // Three chunks of 3200 samples with continuing phase make one 0.6 s sine of amplitude 0.2.
  for (int i = 0; i < 3; ++i) backend->mic(0).tx.send(sine(3200, 440, 16000, 0.2f, 3200 * i));
  EXPECT_TRUE(r.step());
  while (r.events_of<rec::Level>().size() == silent.size()) EXPECT_TRUE(r.step());
  ASSERT_TRUE(r.session.finish().has_value());
  auto mixed = r.events_of<rec::Level>().back();
  // A sine's peak is its amplitude and its RMS that amplitude over the square root of 2: 0.2 /
  // 1.414 is about 0.1414.
  EXPECT_NEAR(mixed.peak, 0.2f, 0.001f);
  EXPECT_NEAR(mixed.rms, 0.1414f, 0.002f);
}

TEST(Session, TheSizeLimitEndsTheRecordingWithAFinishedFile) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  SessionConfig config;
  config.wav.max_data_bytes = 1001;  // 500 mono frames
  Stepped r({Source::mic}, dir / "big.wav", backend, config);
  ASSERT_TRUE(r.session.open());
  backend->mic(0).tx.send(constant(2000, 0.5f));
  EXPECT_FALSE(r.step());  // the file is full: the recording has ended by itself
  auto summary = r.session.finish();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->bytes, 1044u);
  auto wav = parse_wav(read_file(r.path));
  EXPECT_TRUE(wav.valid);
  // 1001 is not a whole number of 2-byte frames, so writing stops at 1000 and the header still
  // matches the file.
  EXPECT_EQ(wav.data_size, 1000u);
}

TEST(Session, TeardownWakesASourceBlockedOnAFullChannel) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  std::atomic<bool> sender_done{false};
  // Held in an optional so the test decides when the session is destroyed and can time it.
  std::optional<Stepped> r(std::in_place, std::vector<Source>{Source::system}, dir / "t.wav", backend);
  // A badly behaved loopback: blocking sends, never looks at `stop`.
  backend->loopback = [&sender_done, &clock = r->clock](Sender<Chunk> tx, std::shared_ptr<SourceFlags>) {
    // Loops until send reports failure; while the channel is full, send waits on the clock.
    while (tx.send(Chunk(480, 0.1f), clock)) {
    }
    sender_done = true;
  };
  ASSERT_TRUE(r->session.open());
  ASSERT_TRUE(r->clock.await_waiting());  // the channel is full and the source waits for room
  EXPECT_TRUE(r->session.finish().has_value());
  const auto t0 = std::chrono::steady_clock::now();
  r.reset();  // the session goes down: the source's send fails and its thread is joined
  // Destroying the session must end the blocked send, which nothing else would wake, within 2 s of
  // real time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(sender_done.load());
}

TEST(Session, HeaderIsKeptUpToDateWhileRecording) {
  TempDir dir;
  auto backend = std::make_shared<FakeBackend>();
  Stepped r({Source::mic}, dir / "live.wav", backend);  // a refresh every second
  ASSERT_TRUE(r.session.open());
  backend->mic(0).tx.send(constant(3000, 0.5f));
  EXPECT_TRUE(r.step());
  EXPECT_FALSE(parse_wav(read_file(r.path)).valid);  // not due yet
  // Moving the clock on a second makes the refresh due at the next pass, which writes the sizes so
  // the file reads back whole while still open.
  r.clock.advance(1s);
  EXPECT_TRUE(r.step());
  auto wav = parse_wav(read_file(r.path));  // read while the recording goes on
  EXPECT_TRUE(wav.valid);
  EXPECT_EQ(wav.samples.size(), 3000u);
  ASSERT_TRUE(r.session.finish().has_value());
}

TEST(Session, DurationComesFromFramesAndSaturates) {
  // frames * 1000 / 16000 with the fraction dropped: 15999 gives 999 and 24000 gives 1500; the
  // largest count gives UINT64_MAX / 16000 instead of wrapping.
  EXPECT_EQ(duration_ms_of(0), 0u);
  EXPECT_EQ(duration_ms_of(15999), 999u);
  EXPECT_EQ(duration_ms_of(16001), 1000u);
  EXPECT_EQ(duration_ms_of(24000), 1500u);
  EXPECT_EQ(duration_ms_of(UINT64_MAX), UINT64_MAX / 16000);
}

}  // namespace
