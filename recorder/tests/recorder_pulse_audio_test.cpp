// The real quenlivar-recorder against the private PulseAudio daemon: the microphone on the left,
// system audio on the right, the events of unplugged and missing devices (the last one ends the
// recording), and a missing server.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/json.h"
#include "pulse_test_server.h"

namespace qv::recorder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A level event at or above this reports sound (the test tones give 0.25 to 0.35).
constexpr double kSoundLevel = 0.05;

// The recorder as the desktop program runs it: commands on its standard input, events on its
// standard output.
class Recorder {
 public:
  explicit Recorder(std::vector<std::string> env = test::pulse_env()) {
    SpawnOptions o;
    o.program = test::bin_dir() / "quenlivar-recorder";
    o.env = std::move(env);
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    auto c = Child::spawn(o);
    if (!c) throw std::runtime_error(c.error());
    child_.emplace(std::move(*c));
    in_ = std::move(child_->stdin_pipe);
    out_ = std::move(child_->stdout_pipe);
    auto ready = next(5s);
    EXPECT_EQ(ready.value("event", ""), "ready");
  }
  ~Recorder() {
    in_.reset();  // the recorder ends with its input
    if (!child_->wait_for(5s)) child_->kill_tree();
  }

  void send(const Json& cmd) {
    auto r = write_all(in_.get(), cmd.dump() + "\n");
    ASSERT_TRUE(r) << r.error();
  }

  // The next event, or a null Json when none came in time.
  Json next(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return Json();
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return Json();
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The events up to and including the first one tagged `tag`, level events left out.
  std::vector<Json> until(const std::string& tag, std::chrono::milliseconds timeout = 10s) {
    return until_one_of({tag}, timeout);
  }

  // The events up to and including the first one tagged with any of `tags`, level events left out.
  std::vector<Json> until_one_of(const std::vector<std::string>& tags, std::chrono::milliseconds timeout = 10s) {
    std::vector<Json> seen;
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      Json e = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (e.is_null()) break;
      if (e["event"] == "level") continue;
      seen.push_back(e);
      if (std::ranges::any_of(tags, [&](const std::string& tag) { return e["event"] == tag; })) return seen;
    }
    ADD_FAILURE() << "no " << Json(tags).dump() << " event; saw " << Json(seen).dump();
    return seen;
  }

  // Reads events until levels with sound have been reported over `span` (from the first of them
  // to one at least `span` later), so the file holds that much sound however late a loaded machine
  // starts it and however a device bunches its audio; the other events seen meanwhile, in order.
  std::vector<Json> until_sound(std::chrono::milliseconds span, std::chrono::milliseconds timeout = 30s) {
    std::vector<Json> seen;
    const auto end = Clock::now() + timeout;
    std::optional<Clock::time_point> first;
    while (Clock::now() < end) {
      Json e = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (e.is_null()) break;
      if (e["event"] != "level") {
        seen.push_back(e);
        continue;
      }
      if (e["rms"].get<double>() < kSoundLevel) continue;
      const auto now = Clock::now();
      if (!first) first = now;
      if (now - *first >= span) return seen;
    }
    ADD_FAILURE() << "no sound over " << span.count() << " ms; saw " << Json(seen).dump();
    return seen;
  }

 private:
  std::optional<Child> child_;
  UniqueFd in_, out_;
  std::string buf_;
};

Json rec_start(std::vector<std::string> sources, const std::filesystem::path& out) {
  return Json{{"cmd", "rec_start"}, {"sources", sources}, {"out_path", out.string()}};
}
const Json kRecStop = Json{{"cmd", "rec_stop"}};

struct Wav {
  uint16_t channels = 0;
  uint32_t riff_size = 0, data_size = 0;
  std::size_t file_size = 0;
  std::vector<std::vector<float>> channel;  // per channel, as floats
};

Wav read_wav(const std::filesystem::path& p) {
  const std::string b = test::read_file(p);
  Wav w;
  w.file_size = b.size();
  if (b.size() < 44) return w;
  auto u16 = [&](std::size_t at) { return static_cast<uint16_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<uint32_t>(u16(at) | uint32_t(u16(at + 2)) << 16); };
  w.channels = u16(22);
  w.riff_size = u32(4);
  w.data_size = u32(40);
  w.channel.resize(w.channels);
  for (std::size_t at = 44; w.channels > 0 && at + 2 * w.channels <= b.size(); at += 2 * w.channels) {
    for (uint16_t c = 0; c < w.channels; ++c) w.channel[c].push_back(static_cast<int16_t>(u16(at + 2 * c)) / 32768.0f);
  }
  return w;
}

// The 100 ms windows after the first second.
test::ToneWindows tone_windows(const std::vector<float>& x, double freq) { return test::tone_windows(x, freq, 16000, 16000); }

class RecorderPulse : public ::testing::Test {
 protected:
  void TearDown() override { test::restore_devices(); }
  test::TempDir tmp;
};

TEST_F(RecorderPulse, MicrophoneGoesLeftAndSystemAudioRight) {
  test::SteadyMicrophone microphone(tmp.path(), 440.0);
  test::write_tone(tmp / "tone.raw", 660.0, 48000, 20.0);
  test::TonePlayer player(tmp / "tone.raw", 48000);

  Recorder rec;
  rec.send(rec_start({"system", "mic"}, tmp / "both.wav"));
  auto started = rec.until("started");
  ASSERT_EQ(started.back()["sources"], Json::array({"system", "mic"}));
  auto seen = rec.until_sound(2500ms);
  rec.send(kRecStop);
  auto stopped = rec.until("stopped");
  seen.insert(seen.end(), stopped.begin(), stopped.end());
  ASSERT_EQ(seen.size(), 1u) << Json(seen).dump();  // no warning, no loss
  EXPECT_EQ(stopped.back()["channels"], 2);

  Wav w = read_wav(tmp / "both.wav");
  ASSERT_EQ(w.channels, 2);
  auto mic = tone_windows(w.channel[0], 440.0);
  auto sys = tone_windows(w.channel[1], 660.0);
  EXPECT_GE(mic.sound, 5);
  EXPECT_GE(sys.sound, 5);
  // Every window with sound is the clean tone.
  EXPECT_EQ(mic.tone, mic.sound);
  EXPECT_EQ(sys.tone, sys.sound);
  EXPECT_NEAR(mic.median_rms, 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(sys.median_rms, 0.5 / std::sqrt(2.0), 0.05);
  // Each source stays in its own channel.
  EXPECT_LT(tone_windows(w.channel[0], 660.0).tone_share, 0.1);
  EXPECT_LT(tone_windows(w.channel[1], 440.0).tone_share, 0.1);
}

TEST_F(RecorderPulse, UnpluggedDevicesAreLostAndTheFileIsFinished) {
  auto sink = test::load_module("module-null-sink", "sink_name=qv_lossy_sink norewinds=1");
  auto source = test::load_module("module-sine-source", "source_name=qv_lossy_mic rate=44100 frequency=300");
  ASSERT_TRUE(sink && source);
  ASSERT_TRUE(test::pactl({"set-default-sink", "qv_lossy_sink"}));
  ASSERT_TRUE(test::pactl({"set-default-source", "qv_lossy_mic"}));
  test::write_tone(tmp / "tone.raw", 660.0, 48000, 10.0);
  test::TonePlayer player(tmp / "tone.raw", 48000, "qv_lossy_sink");

  Recorder rec;
  rec.send(rec_start({"mic", "system"}, tmp / "lost.wav"));
  ASSERT_EQ(rec.until("started").back()["sources"], Json::array({"mic", "system"}));
  EXPECT_EQ(rec.until_sound(500ms), std::vector<Json>{});  // nothing lost while both play

  ASSERT_TRUE(test::pactl({"unload-module", *sink}));
  auto lost = rec.until("source_lost", 3s);
  EXPECT_EQ(lost.back(), (Json{{"event", "source_lost"}, {"source", "system"},
                               {"message", "The playback device was disconnected. Recording continues with the "
                                           "remaining source."}}));
  ASSERT_TRUE(test::pactl({"unload-module", *source}));
  lost = rec.until("source_lost", 3s);
  EXPECT_EQ(lost.back(), (Json{{"event", "source_lost"}, {"source", "mic"},
                               {"message", "The requested device is no longer available. For example, it has been "
                                           "unplugged. No source is left to record."}}));

  rec.send(kRecStop);
  auto stopped = rec.until("stopped").back();
  EXPECT_GT(stopped["duration_ms"].get<int>(), 0);
  Wav w = read_wav(tmp / "lost.wav");
  EXPECT_EQ(w.file_size, stopped["bytes"].get<std::size_t>());
  EXPECT_EQ(w.data_size, w.file_size - 44);
  EXPECT_EQ(w.riff_size, w.data_size + 36);
}

TEST_F(RecorderPulse, AMicrophoneOnlyRecordingEndsWithItsMicrophone) {
  test::SteadyMicrophone microphone(tmp.path(), 440.0);
  Recorder rec;
  rec.send(rec_start({"mic"}, tmp / "gone.wav"));
  ASSERT_EQ(rec.until("started").back()["sources"], Json::array({"mic"}));
  EXPECT_EQ(rec.until_sound(1000ms), std::vector<Json>{});

  const std::string mic = test::module_index("source_name=qv_steady_mic ");
  ASSERT_FALSE(mic.empty());
  ASSERT_TRUE(test::pactl({"unload-module", mic}));
  auto lost = rec.until("source_lost", 3s);
  ASSERT_EQ(lost.size(), 1u) << Json(lost).dump();
  EXPECT_EQ(lost.back(), (Json{{"event", "source_lost"}, {"source", "mic"},
                               {"message", "The requested device is no longer available. For example, it has been "
                                           "unplugged. No source is left to record."}}));

  // The session has ended by itself: no level follows, and the file is complete before any stop.
  EXPECT_TRUE(rec.next(500ms).is_null());
  Wav w = read_wav(tmp / "gone.wav");
  EXPECT_GT(w.data_size, 16000u * 2);  // the second of sound heard
  EXPECT_EQ(w.data_size, w.file_size - 44);
  EXPECT_EQ(w.riff_size, w.data_size + 36);

  // Its stop only collects what is there: the file as it was before the stop.
  rec.send(kRecStop);
  auto stopped = rec.until("stopped", 2s);
  ASSERT_EQ(stopped.size(), 1u) << Json(stopped).dump();
  EXPECT_EQ(stopped.back()["bytes"].get<std::size_t>(), w.file_size);
  EXPECT_EQ(stopped.back()["duration_ms"].get<uint64_t>(), w.data_size / 2 * 1000 / 16000);
}

TEST_F(RecorderPulse, NoPlaybackDeviceWarnsAndTheMicrophoneStillRecords) {
  const std::string index = test::module_index("sink_name=qv_sink ");
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(test::pactl({"unload-module", index}));

  Recorder rec;
  rec.send(rec_start({"mic", "system"}, tmp / "mic.wav"));
  auto events = rec.until("started");
  ASSERT_EQ(events.size(), 2u) << Json(events).dump();
  EXPECT_EQ(events[0], (Json{{"event", "warning"}, {"message", "No playback device was found for system audio."}}));
  EXPECT_EQ(events[1]["sources"], Json::array({"mic"}));
  rec.until_sound(1500ms);
  rec.send(kRecStop);
  EXPECT_EQ(rec.until("stopped").back()["channels"], 1);
  Wav w = read_wav(tmp / "mic.wav");
  ASSERT_EQ(w.channels, 1);
  auto mic = tone_windows(w.channel[0], 440.0);
  EXPECT_GE(mic.sound, 3);
  EXPECT_EQ(mic.tone, mic.sound);  // every window with sound is the clean tone
}

TEST_F(RecorderPulse, NoServerFailsAtOnceWithBothTexts) {
  auto env = test::pulse_env();
  env[0] = "PULSE_SERVER=unix:" + (tmp / "none").string();
  Recorder rec(env);
  // The recorder looks at system audio 250 ms after starting it, and a failure that comes later is
  // a loss after `started`. A machine too busy to run the opening in that time gets that, as it
  // must, so such a start is stopped and asked again; a recorder that always misses it fails every
  // try.
  std::vector<Json> events;
  Clock::duration took{};
  for (int tries = 0; tries < 3; ++tries) {
    const auto t0 = Clock::now();
    rec.send(rec_start({"mic", "system"}, tmp / ("none" + std::to_string(tries) + ".wav")));
    events = rec.until_one_of({"error", "source_lost"});
    took = Clock::now() - t0;
    if (events.empty() || events.back()["event"] != "source_lost") break;
    rec.send(kRecStop);
    rec.until("stopped");
  }
  ASSERT_EQ(events.size(), 1u) << Json(events).dump();
  EXPECT_EQ(events[0]["message"],
            "Couldn't list microphones: A backend-specific error has occurred: Connection refused "
            "Couldn't list Windows audio devices: Connection refused (0x00000006)");
  // The 250 ms look at system audio, nothing more: beside the whole test suite this took up to
  // 1.1 s, and a wait that runs out one of the recorder's steps takes 5 s.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace qv::recorder
