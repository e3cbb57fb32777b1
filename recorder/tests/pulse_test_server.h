#pragma once
// The private PulseAudio daemon of the audio tests (tests/audio-server.sh, CTest fixture
// `pulse_daemon`): how to reach it, pactl against it, a tone player feeding its null sink, and
// the small signal checks the tests share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qv::test {

inline std::filesystem::path pulse_dir() { return build_dir() / "pulse"; }
inline std::string pulse_server() { return "unix:" + (pulse_dir() / "native").string(); }

// The environment of the programs we start against the private daemon: it alone is reachable.
inline std::vector<std::string> pulse_env() {
  return {"PULSE_SERVER=" + pulse_server(), "HOME=" + (pulse_dir() / "home").string(),
          "XDG_RUNTIME_DIR=" + (pulse_dir() / "run").string(), "PATH=/usr/bin:/bin", "LC_ALL=C"};
}

inline std::filesystem::path tool(const std::string& name) {
  auto p = find_in_path(name);
  return p ? *p : std::filesystem::path("/usr/bin") / name;
}

// Runs pactl; the trimmed standard output, or nullopt (with the reason in the test log) on failure.
inline std::optional<std::string> pactl(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = tool("pactl");
  o.args = std::move(args);
  o.env = pulse_env();
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto r = run_and_capture(o);
  if (!r || !r->status.success()) {
    ADD_FAILURE() << "pactl failed: " << (r ? r->err : r.error());
    return std::nullopt;
  }
  return std::string(trim_ws(r->out));
}

// Loads a module; its index, or nullopt.
inline std::optional<std::string> load_module(const std::string& name, const std::string& args) {
  return pactl({"load-module", name, args});
}

// The index of the loaded module whose arguments contain `marker`; empty when there is none.
inline std::string module_index(const std::string& marker) {
  std::istringstream lines(pactl({"list", "short", "modules"}).value_or(""));
  std::string index;
  for (std::string l; std::getline(lines, l);) {
    if (l.find(marker) != std::string::npos) index = l.substr(0, l.find_first_of(" \t"));
  }
  return index;
}

// Puts the daemon back as the fixture started it: the modules a test loaded (their devices are
// named qv_lossy_*, qv_s16_* or qv_steady_*) are gone, qv_sink and qv_mic exist and are the defaults.
inline void restore_devices() {
  std::istringstream lines(pactl({"list", "short", "modules"}).value_or(""));
  bool have_sink = false;
  std::vector<std::string> extra;
  for (std::string l; std::getline(lines, l);) {
    const std::string index = l.substr(0, l.find_first_of(" \t"));
    for (const char* marker : {"qv_lossy_", "qv_s16_", "qv_steady_"}) {
      if (l.find(marker) != std::string::npos) {
        extra.push_back(index);
        break;
      }
    }
    if (l.find("sink_name=qv_sink ") != std::string::npos) have_sink = true;
  }
  // Sources built on a sink's monitor go before the sink.
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) pactl({"unload-module", *it});
  if (!have_sink) {
    pactl({"load-module", "module-null-sink", "sink_name=qv_sink norewinds=1 sink_properties=device.description=TestSpeakers"});
  }
  pactl({"set-default-sink", "qv_sink"});
  pactl({"set-default-source", "qv_mic"});
}

// A raw float32 file holding `seconds` of a sine at `freq` Hz and amplitude `amp` in its first
// channel; further channels are silent.
inline void write_tone(const std::filesystem::path& p, double freq, uint32_t rate, double seconds, double amp = 0.5,
                       unsigned channels = 1) {
  std::ofstream f(p, std::ios::binary);
  const auto n = static_cast<std::size_t>(seconds * rate);
  const float silence = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float x = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    f.write(reinterpret_cast<const char*>(&x), sizeof x);
    for (unsigned c = 1; c < channels; ++c) f.write(reinterpret_cast<const char*>(&silence), sizeof silence);
  }
}

// Plays a tone file into the null sink. Two seconds of it wait in the server, so a player held back
// on a busy machine does not run dry and leave silence in what the tests record; the sink still
// plays in the small steps its listeners ask for, so its monitor delivers steadily.
class TonePlayer {
 public:
  TonePlayer(const std::filesystem::path& raw, uint32_t rate, const std::string& sink = "qv_sink",
             unsigned channels = 1) {
    SpawnOptions o;
    o.program = tool("pacat");
    o.args = {"--playback", "-d", sink, "--latency-msec=2000", "--format=float32le", "--rate=" + std::to_string(rate),
              "--channels=" + std::to_string(channels), "--raw", raw.string()};
    o.env = pulse_env();
    auto c = Child::spawn(o);
    if (!c) {
      ADD_FAILURE() << "pacat: " << c.error();
      return;
    }
    child_.emplace(std::move(*c));
  }
  ~TonePlayer() {
    if (child_) {
      child_->kill_tree();
      child_->wait();
    }
  }
  bool running() { return child_ && !child_->try_wait(); }

 private:
  std::optional<Child> child_;
};

// The default source while it lives: a microphone that delivers steadily, as a real one does. The
// daemon's sine source "qv_mic" posts two seconds of audio at a time, which makes a recording of
// it with a second source look like one that stalls and then floods; a test of timing, length or
// channel alignment uses this one. It is a remapped source over the monitor of a sink of its own,
// into which a player plays a tone of `freq` Hz at amplitude 0.5.
class SteadyMicrophone {
 public:
  SteadyMicrophone(const std::filesystem::path& folder, double freq) {
    const bool loaded =
        load_module("module-null-sink", "sink_name=qv_steady_sink norewinds=1") &&
        load_module("module-remap-source", "source_name=qv_steady_mic master=qv_steady_sink.monitor "
                                           "source_properties=device.description=SteadyMic") &&
        pactl({"set-default-source", "qv_steady_mic"});
    if (!loaded) return;  // pactl has said why
    write_tone(folder / "steady_mic.raw", freq, 48000, 20.0);
    player_.emplace(folder / "steady_mic.raw", 48000, "qv_steady_sink");
  }

 private:
  std::optional<TonePlayer> player_;
};

inline double rms_of(const std::vector<float>& x) {
  if (x.empty()) return 0.0;
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

// The signal's power at `freq` relative to its whole power (1 for a pure tone at freq), by the
// Goertzel filter: tells a tone from noise that happens to cross zero at the same rate.
inline double tone_share(const std::vector<float>& x, double freq, uint32_t rate) {
  if (x.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * freq / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;  // |X(f)|^2
  const double energy = rms_of(x) * rms_of(x) * static_cast<double>(x.size());
  return energy > 0.0 ? 2.0 * power / (static_cast<double>(x.size()) * energy) : 0.0;
}

// The samples with their silent stretches taken out. A player that falls behind on a loaded
// machine, or a source the recorder gets late, leaves silence in the recording, and its sound goes
// on after it where it stopped: without the silence it is whole again. A stretch is four or more
// samples in a row within 1e-4 of zero (the silence is exact zeros), which no test tone has.
inline std::vector<float> without_silence(std::span<const float> x) {
  constexpr std::size_t kRun = 4;
  std::vector<float> out;
  out.reserve(x.size());
  std::size_t quiet = 0;
  auto keep_short_run = [&](std::size_t end) {
    const auto run = x.subspan(end - quiet, quiet);
    if (quiet < kRun) out.insert(out.end(), run.begin(), run.end());
    quiet = 0;
  };
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) <= 1e-4f) {
      ++quiet;
      continue;
    }
    keep_short_run(i);
    out.push_back(x[i]);
  }
  keep_short_run(x.size());
  return out;
}

// A recording from the test devices, from `skip` samples on and with its silence taken out, cut
// into 100 ms windows: how many hold sound, how many of those and which share of them are a clean
// tone at `freq`, and their median level. Bursts of the test devices only remove windows; they
// never fake a tone. A dropped, repeated or reordered piece breaks the tone in its window.
struct ToneWindows {
  int sound = 0;
  int tone = 0;
  double tone_share = 0.0;
  double median_rms = 0.0;
};

inline ToneWindows tone_windows(const std::vector<float>& recording, double freq, uint32_t rate, std::size_t skip = 0) {
  const auto x = without_silence(std::span(recording).subspan(std::min(skip, recording.size())));
  const std::size_t win = rate / 10;
  ToneWindows r;
  std::vector<double> levels;
  for (std::size_t at = 0; at + win <= x.size(); at += win) {
    std::vector<float> w(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + win));
    const double level = rms_of(w);
    if (level < 0.05) continue;
    ++r.sound;
    levels.push_back(level);
    if (tone_share(w, freq, rate) > 0.8) ++r.tone;
  }
  if (r.sound > 0) {
    r.tone_share = static_cast<double>(r.tone) / r.sound;
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    r.median_rms = levels[levels.size() / 2];
  }
  return r;
}

}  // namespace qv::test
