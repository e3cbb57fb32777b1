#pragma once
// What the transcription, job and command tests share: a started program with one meeting, a
// data folder prepared with the fake whisper-cli, the fake speaker-separation program and their
// models, recordings made of channels of a given loudness, and the log and events as plain lines.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/meetings.h"
#include "core/settings.h"
#include "app_state.h"
#include "tests/support/fake_programs.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"
#include "transcribe/diarization.h"
#include "transcribe/whisper_tool.h"

namespace qv::test {

// The program as start-up leaves it, on a fake shell and a fresh data folder, with one meeting
// whose recording would be recordings/a.wav.
struct ProgramWithMeeting {
  TempDir tmp;
  std::filesystem::path data = tmp / "data";
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(data);
  AppState* state = nullptr;
  std::string id;

  ProgramWithMeeting() {
    EXPECT_TRUE(setup_app(shell));
    state = shell->state();
    auto m = state->library.insert((data / "recordings" / "a.wav").string(), 1000, "auto");
    EXPECT_TRUE(m);
    id = m->id;
  }
  Meeting row(const std::string& which = {}) {
    return *state->library.read(which.empty() ? id : which);
  }
  // settings.json with notes on, off or never chosen.
  void notes(std::optional<bool> on) {
    Settings s = default_settings();
    s.summaries = on;
    s.llm_model = "qwen-test";
    EXPECT_TRUE(state->settings.write(s));
  }
  void stored(const std::string& transcript, const std::string& summary, const std::string& status) {
    EXPECT_TRUE(state->library.store_text(id, transcript, {}, summary, status));
  }
};

// The fakes in their places under `data`; each keeps its scenario and call log in a folder of its
// own beside the data folder.
struct PreparedTools {
  std::filesystem::path data, whisper_dir, diarize_dir;

  PreparedTools(const std::filesystem::path& data, const std::filesystem::path& scratch)
      : data(data), whisper_dir(scratch / "whisper-fake"), diarize_dir(scratch / "diarize-fake") {
    std::filesystem::create_directories(whisper_dir);
    std::filesystem::create_directories(diarize_dir);
    install_fake(data / "bin" / kWhisperCliName, "fake_whisper_cli", whisper_dir, Json::array());
    install_fake(qv::diarize_dir(data) / kDiarizeProgramName, "fake_diarization", diarize_dir, Json::array());
    std::filesystem::create_directories(data / "models");
    write_file(data / "models" / "ggml-small.bin", "model");
    std::filesystem::create_directories(segmentation_model_path(data).parent_path());
    write_file(segmentation_model_path(data), "");
    write_file(embedding_model_path(data), "");
  }
  void whisper(const Json& rules) const { write_scenario(whisper_dir, rules); }
  void diarize(const Json& rules) const { write_scenario(diarize_dir, rules); }
  std::vector<Json> whisper_calls() const { return fake_calls(whisper_dir); }
  std::vector<Json> diarize_calls() const { return fake_calls(diarize_dir); }
};

// The readings of a computer with `n` CPUs whose memory is not known: n / 4 runs at once.
inline TranscriptionTurns::Readings cores_only(unsigned n) {
  return {[n] { return n; }, [] { return std::optional<uint64_t>(); }};
}

// Whether a run that asks now gets a turn within 10 s: no place or turn that nobody will give up
// holds the line. The wait is stopped when it does not.
inline bool a_later_run_gets_a_turn(TranscriptionTurns& turns) {
  std::stop_source stop;
  auto later = std::async(std::launch::async, [&] { return static_cast<bool>(turns.take(stop.get_token(), 1)); });
  if (later.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return later.get();
  stop.request_stop();
  return false;
}

// A file whose appearance lets a held fake go on ({"wait_for": path}); it appears at the latest
// when the test ends, so nothing stays held.
struct Gate {
  std::filesystem::path path;
  explicit Gate(std::filesystem::path p) : path(std::move(p)) {}
  ~Gate() { open(); }
  void open() const { write_file(path, ""); }
  void close() const { std::filesystem::remove(path); }
  Json held() const { return Json::array({Json{{"wait_for", path.string()}}}); }
};

// Opens the gate when it goes: declared after a run held on the gate, it lets that run end before
// anything waits for it, also when the test stops early.
struct OpenAtEnd {
  const Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// One second of a channel whose peak and mean |sample| are exactly `peak` and `mean`
// (peak >= mean, peak - mean < frames): ±mean alternating, the first sample at the peak.
inline std::vector<int16_t> channel(int16_t peak, int16_t mean, size_t frames = 16000) {
  std::vector<int16_t> s(frames);
  for (size_t i = 0; i < frames; ++i) s[i] = static_cast<int16_t>(i % 2 ? -mean : mean);
  if (frames > 0) s[0] = peak;
  return s;
}

// A 16 kHz 16-bit WAV of the given channels, interleaved.
inline void write_recording(const std::filesystem::path& path, const std::vector<std::vector<int16_t>>& channels) {
  std::vector<int16_t> frames;
  for (size_t i = 0; i < channels[0].size(); ++i)
    for (const auto& c : channels) frames.push_back(c[i]);
  WavLayout layout;
  layout.channels = static_cast<uint16_t>(channels.size());
  write_file(path, make_wav(layout, pcm16(frames)));
}

// The log's lines without their time stamps.
inline std::vector<std::string> log_lines(const std::filesystem::path& data) {
  std::vector<std::string> lines;
  std::ifstream in(data / "logs" / "quenlivar.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
  return lines;
}

// Every event as "name payload", in order.
inline std::vector<std::string> event_lines(const FakeShell& shell) {
  std::vector<std::string> lines;
  for (const auto& [name, payload] : shell.events()) lines.push_back(name + " " + dump_json(payload));
  return lines;
}

}  // namespace qv::test
