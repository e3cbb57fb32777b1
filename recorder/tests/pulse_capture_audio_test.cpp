// Microphone and system-audio capture against the private PulseAudio daemon: what the devices
// play arrives at the right pitch and level, and unplugged or missing devices give their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "loopback.h"
#include "pulse_backend.h"
#include "pulse_test_server.h"
#include "wav_read.h"

namespace qv::recorder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGone = "The requested device is no longer available. For example, it has been unplugged.";

// Everything the receiver gets within `d`, in order.
std::vector<float> collect(Receiver<Chunk>& rx, std::chrono::milliseconds d) {
  std::vector<float> all;
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    auto c = rx.recv_until(std::min(end, Clock::now() + 50ms));
    if (c) all.insert(all.end(), c->begin(), c->end());
    if (!c && c.error() == RecvError::disconnected) break;
  }
  return all;
}

// What the receiver gets until, with its silence taken out, it holds `windows` 100 ms windows with
// sound (or the sending end goes, or 10 s pass), in order: however late a loaded machine gets the
// sound flowing and however often the player falls behind.
std::vector<float> collect_sound(Receiver<Chunk>& rx, uint32_t rate, int windows) {
  std::vector<float> all;
  int sound = 0;
  const auto end = Clock::now() + 10s;
  while (sound < windows) {
    auto c = rx.recv_until(end);
    if (!c) break;
    all.insert(all.end(), c->begin(), c->end());
    sound = test::tone_windows(all, 0.0, rate).sound;  // any frequency: only the sound is counted
  }
  EXPECT_GE(sound, windows) << "the sound stopped coming";
  return all;
}

// What the receiver gets until it has delivered `samples` non-zero samples, or the sending end
// goes, or the player has ended and another second has come, or 20 s pass; as 16-bit samples, each
// value times `scale` (a 16-bit microphone's float is its sample over 32768, so they are exact).
// However late the player starts and however often it falls behind, a correct capture has then
// delivered all it played.
std::vector<int16_t> collect_heard(Receiver<Chunk>& rx, std::size_t samples, test::TonePlayer& player, uint32_t rate,
                                   float scale = 32768.0f) {
  std::vector<int16_t> all;
  std::size_t heard = 0;
  std::optional<std::size_t> ended_at;  // how much had come when the player was seen to have ended
  const auto end = Clock::now() + 20s;
  while (heard < samples && (!ended_at || all.size() < *ended_at + rate)) {
    auto c = rx.recv_until(std::min(end, Clock::now() + 50ms));
    if (!c && c.error() == RecvError::disconnected) break;
    if (!c && Clock::now() >= end) break;
    if (!ended_at && !player.running()) ended_at = all.size();
    if (!c) continue;
    for (float x : *c) {
      all.push_back(static_cast<int16_t>(std::lround(x * scale)));
      heard += all.back() != 0;
    }
  }
  return all;
}

// Reads until a whole 100 ms window is the clean tone at `freq`: a test device that has just begun
// to play may first deliver gaps and bursts, which belong to the daemon, not to the capture.
void await_tone(Receiver<Chunk>& rx, uint32_t rate, double freq) {
  std::vector<float> window;
  const auto end = Clock::now() + 10s;
  while (true) {
    auto c = rx.recv_until(end);
    ASSERT_TRUE(c) << "no clean tone at " << freq << " Hz";
    for (float x : *c) {
      window.push_back(x);
      if (window.size() < rate / 10) continue;
      if (test::rms_of(window) >= 0.05 && test::tone_share(window, freq, rate) > 0.8) return;
      window.clear();
    }
  }
}

// Bounds a wait for a source's failure; nothing waits this long unless a test fails.
Clock::time_point failure_deadline() { return Clock::now() + 2s; }

// What must happen at once. Correct runs beside the whole test suite took up to 0.7 s; a wait
// that runs out one of the backend's steps (5 s, the program's own) takes 5 s.
constexpr auto kAtOnce = 2s;

// A system-audio capture thread as the session runs it.
struct LoopbackRun {
  explicit LoopbackRun(std::shared_ptr<AudioBackend> backend) {
    auto [tx, r] = make_channel<Chunk>(kCaptureChannelChunks);
    rx = std::move(r);
    thread = std::thread([backend, tx = std::move(tx), f = flags]() mutable { backend->capture_loopback(std::move(tx), f); });
  }
  ~LoopbackRun() { stop(); }
  std::chrono::milliseconds stop() {
    const auto t0 = Clock::now();
    flags->stop = true;
    if (thread.joinable()) thread.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }
  std::shared_ptr<SourceFlags> flags = std::make_shared<SourceFlags>();
  Receiver<Chunk> rx;
  std::thread thread;
};

class PulseCapture : public ::testing::Test {
 protected:
  std::shared_ptr<AudioBackend> backend = pulse_audio_backend({.server = test::pulse_server()});

  // Tests change the daemon's devices; whatever happened, the next test finds the usual ones.
  void TearDown() override { test::restore_devices(); }
};

TEST_F(PulseCapture, MicrophoneRecordsTheDefaultSourceAtItsRateAndLevel) {
  auto mic = backend->open_microphone();
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->kind, Source::mic);
  EXPECT_EQ(mic->input_rate, 48000u);
  auto samples = collect(mic->receiver, 800ms);
  auto tone = test::tone_windows(samples, 440.0, 48000);
  EXPECT_GE(tone.sound, 3);
  EXPECT_EQ(tone.tone, tone.sound);  // every window with sound is the clean tone
  EXPECT_NEAR(tone.median_rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_FALSE(mic->flags->lost);
}

TEST_F(PulseCapture, SixteenBitStereoMicrophoneIsAveragedToMono) {
  // A 16-bit stereo 44100 Hz "microphone" that hears a player through a sink of its own.
  auto sink = test::load_module("module-null-sink", "sink_name=qv_s16_sink norewinds=1 format=s16le rate=44100 channels=2");
  auto mic_module = test::load_module("module-remap-source",
                                      "source_name=qv_s16_mic master=qv_s16_sink.monitor format=s16le rate=44100 "
                                      "channels=2 source_properties=device.description=StereoMic");
  ASSERT_TRUE(sink && mic_module);
  ASSERT_TRUE(test::pactl({"set-default-source", "qv_s16_mic"}));
  {
    test::TempDir tmp;
    // The tone in the left channel only: the mono value is half of it.
    test::write_tone(tmp / "left.raw", 660.0, 44100, 20.0, 0.5, 2);
    // The microphone listens before anything plays, so it hears the tone from its first sample.
    auto mic = backend->open_microphone();
    ASSERT_TRUE(mic) << mic.error();
    EXPECT_EQ(mic->input_rate, 44100u);
    test::TonePlayer player(tmp / "left.raw", 44100, "qv_s16_sink", 2);
    // Half a second of it, sample for sample, at half its level: times 65536, each value is the
    // 16-bit sample the sink made of the tone.
    const auto recorded = collect_heard(mic->receiver, 22050, player, 44100, 65536.0f);
    const auto heard = test::heard_in_order(test::sine16(660.0, 44100, 0.5 * 32767, 20 * 44100), recorded);
    EXPECT_GE(heard.matched, 22050u) << heard;
    EXPECT_EQ(heard.stray, 0u) << heard;
  }
}

TEST_F(PulseCapture, MicrophoneRecordsSpeechWholeAndInOrder) {
  // A "microphone" that hears what is played into a sink of its own, at the speech file's format.
  auto sink = test::load_module("module-null-sink", "sink_name=qv_s16_voice_sink norewinds=1 format=s16le rate=22050 channels=1");
  auto mic_module = test::load_module("module-remap-source",
                                      "source_name=qv_s16_voice_mic master=qv_s16_voice_sink.monitor format=s16le "
                                      "rate=22050 channels=1 source_properties=device.description=VoiceMic");
  ASSERT_TRUE(sink && mic_module);
  ASSERT_TRUE(test::pactl({"set-default-source", "qv_s16_voice_mic"}));

  test::TempDir tmp;
  SpawnOptions say;
  say.program = test::tool("espeak-ng");
  say.args = {"-w", (tmp / "speech.wav").string(), "Next item on the list, the release plan."};
  say.env = test::pulse_env();
  auto said = run_and_capture(say);
  ASSERT_TRUE(said && said->status.success()) << (said ? said->err : said.error());
  const std::string wav = test::read_file(tmp / "speech.wav");
  const auto data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  std::vector<int16_t> speech;
  for (std::size_t at = data + 8; at + 1 < wav.size(); at += 2) speech.push_back(static_cast<int16_t>(test::le16(wav, at)));
  const auto said_samples = static_cast<std::size_t>(std::ranges::count_if(speech, [](int16_t x) { return x != 0; }));
  {
    std::ofstream raw(tmp / "speech.raw", std::ios::binary);
    for (int16_t x : speech) {
      const float f = x / 32768.0f;
      raw.write(reinterpret_cast<const char*>(&f), sizeof f);
    }
  }

  // The microphone listens before anything plays, so it hears the speech from its first sample.
  auto mic = backend->open_microphone();
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->input_rate, 22050u);
  test::TonePlayer player(tmp / "speech.raw", 22050, "qv_s16_voice_sink");
  const auto recorded = collect_heard(mic->receiver, said_samples, player, 22050);

  // Every sample of the speech, in order, and nothing else but silence around and between.
  const auto heard = test::heard_in_order(speech, recorded);
  EXPECT_EQ(heard.matched, heard.sound) << heard;
  EXPECT_EQ(heard.stray, 0u) << heard;
}

TEST_F(PulseCapture, MicrophoneSkipsAMonitorSetAsTheDefaultSource) {
  ASSERT_TRUE(test::pactl({"set-default-source", "qv_sink.monitor"}));
  auto mic = backend->open_microphone();
  ASSERT_TRUE(mic) << mic.error();
  // The sink is silent; the sine source is the first real microphone.
  auto samples = collect(mic->receiver, 500ms);
  auto tone = test::tone_windows(samples, 440.0, 48000);
  EXPECT_GE(tone.sound, 2);
  EXPECT_EQ(tone.tone, tone.sound);  // every window with sound is the clean tone
}

TEST_F(PulseCapture, UnpluggedMicrophoneMarksTheSourceLost) {
  auto module = test::load_module("module-sine-source", "source_name=qv_lossy_mic rate=44100 frequency=300");
  ASSERT_TRUE(module);
  ASSERT_TRUE(test::pactl({"set-default-source", "qv_lossy_mic"}));
  auto mic = backend->open_microphone();
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->input_rate, 44100u);
  auto before = collect(mic->receiver, 300ms);
  EXPECT_FALSE(before.empty());
  EXPECT_FALSE(mic->flags->lost);
  ASSERT_TRUE(test::pactl({"unload-module", *module}));
  ASSERT_TRUE(mic->flags->wait_failed(failure_deadline()));
  EXPECT_TRUE(mic->flags->lost);
  EXPECT_EQ(mic->flags->message(), kGone);
}

TEST_F(PulseCapture, SystemAudioHoldsThePlayedToneAtTheFixedRateWhateverTheSinkRuns) {
  // A player at 44100 Hz makes the null sink run at 44100; the capture still delivers 48000 Hz.
  test::TempDir tmp;
  test::write_tone(tmp / "tone.raw", 660.0, 44100, 20.0);
  test::TonePlayer player(tmp / "tone.raw", 44100);

  LoopbackRun run(backend);
  await_tone(run.rx, 48000, 660.0);
  auto samples = collect_sound(run.rx, 48000, 8);
  EXPECT_TRUE(player.running());
  EXPECT_FALSE(run.flags->lost) << run.flags->message();
  EXPECT_EQ(run.flags->rate.load(), 48000u);
  // Read as 48000 Hz audio, the tone keeps its pitch.
  auto tone = test::tone_windows(samples, 660.0, 48000, 4800);
  EXPECT_GE(tone.sound, 5);
  EXPECT_EQ(tone.tone, tone.sound);  // every window with sound is the clean tone
  EXPECT_NEAR(tone.median_rms, 0.5 / std::sqrt(2.0), 0.05);

  // A requested stop ends the thread within a poll, and is no failure.
  EXPECT_LT(run.stop(), kAtOnce);
  EXPECT_FALSE(run.flags->lost);
  EXPECT_EQ(run.flags->message(), "");
}

TEST_F(PulseCapture, UnpluggedPlaybackDeviceEndsSystemAudio) {
  auto module = test::load_module("module-null-sink", "sink_name=qv_lossy_sink norewinds=1");
  ASSERT_TRUE(module);
  ASSERT_TRUE(test::pactl({"set-default-sink", "qv_lossy_sink"}));
  LoopbackRun run(backend);
  ASSERT_TRUE(run.rx.recv_until(Clock::now() + 5s)) << run.flags->message();  // it captures
  ASSERT_FALSE(run.flags->lost) << run.flags->message();
  ASSERT_TRUE(test::pactl({"unload-module", *module}));
  ASSERT_TRUE(run.flags->wait_failed(failure_deadline()));
  EXPECT_TRUE(run.flags->lost);
  EXPECT_EQ(run.flags->message(), "The playback device was disconnected.");
  // The thread ended by itself and released its sending end.
  run.thread.join();
  auto rest = collect(run.rx, 100ms);
  EXPECT_EQ(run.rx.try_recv().error(), RecvError::disconnected);
}

TEST_F(PulseCapture, NoPlaybackDeviceFailsAtOnce) {
  const std::string index = test::module_index("sink_name=qv_sink ");
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(test::pactl({"unload-module", index}));

  const auto t0 = Clock::now();
  LoopbackRun run(backend);
  ASSERT_TRUE(run.flags->wait_failed(t0 + kAtOnce));
  EXPECT_TRUE(run.flags->lost);
  EXPECT_EQ(run.flags->message(), "No playback device was found for system audio.");

  // The microphone does not need a sink.
  auto mic = backend->open_microphone();
  EXPECT_TRUE(mic) << mic.error();
}

}  // namespace
}  // namespace qv::recorder
