// Playback in the real window: a meeting whose recording holds a 440 Hz tone and then an 880 Hz
// one is opened on a private Xvfb, its player's play is pressed through the test hook, and the
// tone is heard on the monitor of a private PulseAudio server's null sink; a seek to the middle
// plays the second tone. WebKitGTK's media player loads the recording from the window's media
// route, as a user's player does, while other local programs try to keep it out; so it does from a
// home folder named in Latin-1. Meeting after meeting opened and played in turn each sounds.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/recording_format.h"
#include "common/wav_writer.h"
#include "platform/process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/test_support.h"
#include "tests/support/window_session.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kHalfSeconds = 15;
constexpr double kLow = 440, kHigh = 880;

// A PulseAudio daemon of this test alone (tests/audio-server.sh): its default sink is the null sink
// "qv_sink", whose monitor hears whatever is played.
struct SoundServer {
  fs::path dir;
  std::expected<Output, std::string> start;
  explicit SoundServer(fs::path at)
      : dir(std::move(at)),
        start(run_and_capture({.program = test::source_dir() / "tests" / "audio-server.sh", .args = {"start", dir.string()}})) {}
  bool started() const { return start && start->status.success(); }
  std::string why() const { return start ? start->out + start->err : start.error(); }
  ~SoundServer() { (void)run_and_capture({.program = test::source_dir() / "tests" / "audio-server.sh", .args = {"stop", dir.string()}}); }
  std::string address() const { return "unix:" + (dir / "native").string(); }
  // The streams played into it: for each, whether it is corked (held silent).
  std::vector<bool> streams_corked() const {
    SpawnOptions o;
    o.program = find_in_path("pactl").value_or("pactl");
    o.args = {"list", "sink-inputs"};
    o.env = environment_with({{"PULSE_SERVER", address()}, {"LC_ALL", "C"}});
    auto listed = run_and_capture(o);
    std::vector<bool> corked;
    for (std::size_t at = 0; listed && (at = listed->out.find("Corked: ", at)) != std::string::npos; at += 8)
      corked.push_back(listed->out.compare(at + 8, 3, "yes") == 0);
    return corked;
  }
};

// The program on a private display, playing into a sound server of its own, on a fresh home whose
// data folder needs no download; driven through its test hook.
struct PlayingWindow {
  test::PrivateDisplay display;
  test::TempDir tmp;
  SoundServer sound{tmp / "pulse"};
  fs::path data = test::prepared_data_folder(tmp.path());
  std::optional<Child> program;
  std::optional<test::PageHook> page;

  // Starts the program once the meetings are in the data folder.
  ::testing::AssertionResult start() {
    if (display.name.empty()) return ::testing::AssertionFailure() << "Xvfb did not start";
    if (!sound.started()) return ::testing::AssertionFailure() << "the private PulseAudio server did not start: " << sound.why();
    auto started = test::start_program(
        test::program_env(tmp.path(), {{"DISPLAY", display.name}, {"PULSE_SERVER", sound.address()}}));
    if (!started) return ::testing::AssertionFailure() << started.error();
    program.emplace(std::move(*started));
    auto hook = test::PageHook::connect(test::hook_socket(tmp.path()), 60s);
    if (!hook) return ::testing::AssertionFailure() << hook.error();
    page.emplace(std::move(*hook));
    return ::testing::AssertionSuccess();
  }
};

// Local programs that try to keep the player out of the media route, as a probe did: connections
// without the token that send their head a byte a second, and connections with it that ask for the
// recording and never read a byte. Each opens again a second after the route lets it go. They run
// on a thread of their own until destroyed, five minutes at most.
class HostileClients {
 public:
  HostileClients(int port, std::string stalled_request) : port_(port), request_(std::move(stalled_request)) {
    thread_ = std::thread([this] { run(); });
  }
  ~HostileClients() {
    stop_ = true;
    thread_.join();
  }
  // How often the route let one go; none means they never stood in the way.
  int let_go() const { return let_go_; }

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Client {
    bool tokened;
    UniqueFd fd;
    Time next{};  // when it next opens, or sends its next byte
  };
  static constexpr int kSlow = 20, kStalled = 20;

  // Opens what is due and sends the slow ones' next byte.
  void act(std::vector<Client>& clients, Time now) const {
    for (auto& c : clients) {
      if (now < c.next) continue;
      c.next = now + 1s;
      if (!c.fd) {
        c.fd = test::connect_loopback(port_);
        if (c.fd && c.tokened) (void)write_all(c.fd.get(), request_);
      } else if (!c.tokened) {
        (void)::send(c.fd.get(), "X", 1, MSG_NOSIGNAL);
      }
    }
  }

  void run() {
    std::vector<Client> clients;
    for (int i = 0; i < kSlow + kStalled; ++i) clients.push_back({i >= kSlow, UniqueFd(), Time{}});
    const auto end = std::chrono::steady_clock::now() + 5min;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      act(clients, std::chrono::steady_clock::now());
      std::vector<pollfd> fds;
      for (const auto& c : clients) fds.push_back({c.fd.get(), POLLRDHUP, 0});
      ::poll(fds.data(), fds.size(), 250);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!clients[i].fd || !(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        clients[i].fd.reset();
        clients[i].next = std::chrono::steady_clock::now() + 1s;
        ++let_go_;
      }
    }
  }

  const int port_;
  const std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> let_go_{0};
  std::thread thread_;
};

// 16 kHz mono: kHalfSeconds of the low tone, then as long of the high one.
void write_two_tones(const fs::path& path) {
  auto wav = WavWriter::create(path, 1);
  ASSERT_TRUE(wav) << wav.error();
  const int frames = 2 * kHalfSeconds * static_cast<int>(kRecordingSampleRate);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRecordingSampleRate;
    const double f = i < frames / 2 ? kLow : kHigh;
    ASSERT_TRUE(wav->write_sample(static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * f * t))));
  }
  ASSERT_TRUE(wav->finish());
}

// 16 kHz mono: `seconds` of a tone of `freq` Hz (a whole number, so every second is the same).
void write_tone(const fs::path& path, int freq, int seconds) {
  std::vector<int16_t> second(kRecordingSampleRate);
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / kRecordingSampleRate));
  auto wav = WavWriter::create(path, 1);
  ASSERT_TRUE(wav) << wav.error();
  for (int i = 0; i < seconds; ++i) ASSERT_TRUE(wav->write_samples(second));
  ASSERT_TRUE(wav->finish());
}

// `seconds` of what the null sink plays, as 16 kHz mono samples (empty when nothing came).
std::vector<int16_t> listen(const std::string& server, double seconds = 2) {
  SpawnOptions o;
  o.program = find_in_path("parecord").value_or("parecord");
  o.args = {"--raw", "--format=s16le", "--rate=16000", "--channels=1", "--device=qv_sink.monitor"};
  o.env = environment_with({{"PULSE_SERVER", server}});
  o.out = Stdio::Pipe;
  auto rec = Child::spawn(o);
  if (!rec) return {};
  std::string bytes;
  const std::size_t want = static_cast<std::size_t>(seconds * kRecordingSampleRate) * sizeof(int16_t);
  const auto end = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  while (bytes.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{rec->stdout_pipe.get(), POLLIN, 0};
    if (::poll(&p, 1, 500) != 1) continue;
    ssize_t n = ::read(p.fd, buf, std::min(sizeof buf, want - bytes.size()));
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  rec->kill_tree();
  rec->wait();
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The power of one frequency in the samples (Goertzel), per sample.
double power_at(const std::vector<int16_t>& s, double freq) {
  const double w = 2 * std::numbers::pi * freq / kRecordingSampleRate, c = 2 * std::cos(w);
  double a = 0, b = 0;
  for (int16_t x : s) {
    const double y = x / 32768.0 + c * a - b;
    b = a;
    a = y;
  }
  return (a * a + b * b - c * a * b) / static_cast<double>(s.size() * s.size());
}

// Whether the tone `freq` is heard in at least `min_samples`: it stands well above each of `others`
// (the other tones that could sound, and frequencies of none, for noise).
::testing::AssertionResult hears(const std::vector<int16_t>& s, double freq, const std::vector<double>& others,
                                 std::size_t min_samples) {
  if (s.size() < min_samples) return ::testing::AssertionFailure() << "recorded only " << s.size() << " samples";
  double loudest = 0, loudest_at = 0;
  for (double f : others)
    if (const double q = power_at(s, f); q > loudest) loudest = q, loudest_at = f;
  const double p = power_at(s, freq);
  if (p > 1e-4 && p > 50 * loudest) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "power at " << freq << " Hz " << p << ", at " << loudest_at << " Hz " << loudest;
}

// Which of the two tones is heard, in a second at least.
::testing::AssertionResult hears(const std::vector<int16_t>& s, double freq) {
  return hears(s, freq, {freq == kLow ? kHigh : kLow, 300, 620, 1250, 1700}, kRecordingSampleRate);
}

TEST(PlaybackWindow, ThePlayerSoundsTheRecordingAndSeeksIntoIt) {
  PlayingWindow w;
  const auto& data = w.data;
  const auto& sound = w.sound;
  const auto ids = test::seed_meetings(
      data, R"([{"status": "transcribed", "transcript": "Tone.", "wav": {"ms": )" + std::to_string(2000 * kHalfSeconds) + "}}]");
  ASSERT_TRUE(ids && ids->size() == 1) << (ids ? "not one meeting" : ids.error());
  fs::path wav;
  for (const auto& e : fs::directory_iterator(data / "recordings")) wav = e.path();
  write_two_tones(wav);
  ASSERT_TRUE(w.start());
  auto& page = w.page;

  // The recording's address on the media route, token and all: "http://127.0.0.1:<port>/<token>/<path>".
  auto address = page->until("const bridge = window.__QUENLIVAR__; return bridge && bridge.convertFileSrc(" + Json(wav.string()).dump() + ");", 60s);
  ASSERT_TRUE(address && address->is_string()) << (address ? address->dump() : address.error());
  const std::string url = address->get<std::string>();
  const auto port_end = url.find('/', 17);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const int port = std::stoi(url.substr(17, port_end - 17));
  HostileClients hostile(port, "GET " + url.substr(port_end) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) + "\r\n\r\n");

  // The meeting; its player has loaded the recording from the window's media route.
  auto opened = test::open_first_meeting(*page);
  ASSERT_TRUE(opened) << opened.error();
  const std::string player = R"(const a = q("[data-meeting=playback] audio");)";
  auto loaded = page->until(player + R"(return a && a.error ? "error " + a.error.code : a && a.duration > 0 && a.src;)", 60s);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->is_string() && loaded->get<std::string>().rfind("http://127.0.0.1:", 0) == 0) << loaded->dump();

  // Play, as the player's own button does; the first half sounds.
  auto played = page->run(player + R"(await a.play(); return !a.paused;)");
  ASSERT_TRUE(played && *played == true) << (played ? played->dump() : played.error());
  auto running = page->until(player + "return a.currentTime > 0.5;", 30s);
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(hears(listen(sound.address()), kLow));
  auto first_half = page->run(player + "return a.currentTime;");
  ASSERT_TRUE(first_half) << first_half.error();
  EXPECT_LT(first_half->get<double>(), kHalfSeconds) << "the recording had moved on to its second tone already";

  // A seek to the middle plays from there: the second tone.
  auto sought = page->run(player + "a.currentTime = a.duration / 2; return a.duration;");
  ASSERT_TRUE(sought) << sought.error();
  EXPECT_NEAR(sought->get<double>(), 2 * kHalfSeconds, 0.1);
  // A loaded machine can take long to fetch and decode from the new place; a failure says where
  // the player stood.
  running = page->until(player + "return !a.seeking && !a.paused && a.currentTime > a.duration / 2 + 0.5;", 60s);
  ASSERT_TRUE(running) << running.error() << "; the player: "
                       << page->run(player + R"(return {time: a.currentTime, seeking: a.seeking, paused: a.paused,
                                        ended: a.ended, ready: a.readyState, network: a.networkState,
                                        error: a.error ? a.error.code : 0};)")
                              .value_or(Json("unreadable"))
                              .dump();
  EXPECT_TRUE(hears(listen(sound.address()), kHigh));
  auto error = page->run(player + "return a.error ? a.error.code : 0;");
  EXPECT_TRUE(error && *error == 0) << (error ? error->dump() : error.error());
  EXPECT_GT(hostile.let_go(), 0) << "the hostile clients never stood in the way";
}

// A user opens meeting after meeting and presses each one's play, some as soon as the player
// shows, some once it has loaded: every one sounds its own recording and its time runs. WebKitGTK's
// engine can leave a player that was pressed while it still copied the recording waiting for
// ever; the page then loads it again.
TEST(PlaybackWindow, EveryMeetingOpenedInTurnSoundsWhenPlayed) {
  constexpr int kMeetings = 20, kSeconds = 180;
  PlayingWindow w;
  const auto& data = w.data;
  const auto& sound = w.sound;

  // Three-minute recordings, each with a tone of its own, so the monitor tells which one sounds.
  std::string list;
  for (int i = 0; i < kMeetings; ++i)
    list += std::string(i ? "," : "") + R"({"status": "transcribed", "transcript": "Tone.", "durationMs": )" +
            std::to_string(kSeconds * 1000) + R"(, "wav": {"ms": 10}})";
  const auto ids = test::seed_meetings(data, "[" + list + "]");
  ASSERT_TRUE(ids && ids->size() == kMeetings) << (ids ? "not every meeting" : ids.error());
  std::map<std::string, int> tone_of;  // a recording's file name, its tone
  std::vector<double> frequencies;     // every tone, and between two tones, noise
  for (const auto& e : fs::directory_iterator(data / "recordings")) {
    const int freq = 400 + 50 * static_cast<int>(tone_of.size());
    write_tone(e.path(), freq, kSeconds);
    tone_of[e.path().filename().string()] = freq;
    frequencies.insert(frequencies.end(), {freq - 25.0, static_cast<double>(freq)});
  }
  ASSERT_EQ(tone_of.size(), static_cast<std::size_t>(kMeetings));
  ASSERT_TRUE(w.start());
  auto& page = w.page;

  const std::string player = R"(const a = q("[data-meeting=playback] audio");)";
  for (int i = 0; i < kMeetings; ++i) {
    SCOPED_TRACE("meeting " + std::to_string(i + 1));
    auto opened = page->until(R"(return press("Library", q("nav"));)", 150s);
    ASSERT_TRUE(opened) << opened.error();
    opened = page->until(R"(const e = q('li[data-meeting=")" + (*ids)[static_cast<std::size_t>(i)] +
                             R"("]'); return e && press("Open", e);)",
                         60s);
    ASSERT_TRUE(opened) << opened.error();
    const bool early = i % 2 == 1;
    if (early) {
      auto pressed = page->until(player + "if (!a) return false; a.play().catch(() => {}); return true;", 60s);
      ASSERT_TRUE(pressed) << pressed.error();
    }
    auto loaded = page->until(player + R"(return a && a.error ? "error " + a.error.code : a && a.duration > 0 && a.src;)", 60s);
    ASSERT_TRUE(loaded && loaded->is_string()) << (loaded ? loaded->dump() : loaded.error());
    const std::string src = loaded->get<std::string>();
    ASSERT_TRUE(src.rfind("http://127.0.0.1:", 0) == 0 && src.rfind("%2F") != std::string::npos) << src;
    const auto tone = tone_of.find(src.substr(src.rfind("%2F") + 3));
    ASSERT_NE(tone, tone_of.end()) << src;
    if (!early) {
      auto played = page->run(player + "await a.play(); return !a.paused;");
      ASSERT_TRUE(played && *played == true) << (played ? played->dump() : played.error());
    }

    // Its time runs and its tone, alone, is heard; a failure says where the player stood.
    auto running = page->until(player + "return a.currentTime > 0.2 && a.currentTime;", 30s);
    ASSERT_TRUE(running) << running.error() << "; the player: "
                         << page->run(player + R"(return {time: a.currentTime, paused: a.paused, ready: a.readyState,
                                          network: a.networkState, error: a.error ? a.error.code : 0,
                                          loaded: a.buffered.length ? a.buffered.end(a.buffered.length - 1) : 0};)")
                                .value_or(Json("unreadable"))
                                .dump();
    std::vector<double> others;
    std::ranges::copy_if(frequencies, std::back_inserter(others), [&](double f) { return f != tone->second; });
    EXPECT_TRUE(hears(listen(sound.address(), 0.3), tone->second, others, kRecordingSampleRate / 4));
    auto later = page->run(player + "return a.currentTime;");
    ASSERT_TRUE(later) << later.error();
    EXPECT_GT(later->get<double>(), running->get<double>());
    // Its sound stream is the one there is, and it plays: the meetings left before let go of theirs.
    std::vector<bool> streams;
    ASSERT_TRUE(test::eventually([&] { return (streams = sound.streams_corked()) == std::vector<bool>{false}; }, 10s))
        << "streams (corked or not): " << ::testing::PrintToString(streams);
  }
}

// In a home folder named in Latin-1 the page knows the recording's path only with U+FFFD for the
// odd byte; the player still loads it from the media route, which finds the file by its bytes.
TEST(PlaybackWindow, AHomeFolderNamedInLatin1PlaysItsRecording) {
  test::PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  test::TempDir tmp;
  const fs::path home = tmp / "Jos\xe9";
  const auto data = test::prepared_data_folder(home);
  const auto ids = test::seed_meetings(data, R"([{"status": "transcribed", "transcript": "Tone.", "wav": {"ms": 2000}}])");
  ASSERT_TRUE(ids && ids->size() == 1) << (ids ? "not one meeting" : ids.error());

  // The test hook's socket outside it: the hook is named by a text variable.
  auto env = test::program_env(home, {{"DISPLAY", display.name}}, /*hook=*/false);
  env.push_back("QUENLIVAR_TEST_HOOK=" + test::hook_socket(tmp.path()).string());
  auto program = test::start_program(env);
  ASSERT_TRUE(program) << program.error();
  auto page = test::PageHook::connect(test::hook_socket(tmp.path()), 60s);
  ASSERT_TRUE(page) << page.error();
  auto opened = test::open_first_meeting(*page);
  ASSERT_TRUE(opened) << opened.error();
  auto loaded = page->until(R"(const a = q("[data-meeting=playback] audio");
                               return a && a.error ? "error " + a.error.code : a && a.duration > 0 && a.src;)",
                            60s);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->is_string()) << loaded->dump();
  EXPECT_EQ(loaded->get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << loaded->dump();
  EXPECT_NE(loaded->get<std::string>().find("Jos%EF%BF%BD"), std::string::npos) << loaded->dump();
}

}  // namespace
}  // namespace qv
