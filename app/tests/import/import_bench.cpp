// Speed and memory of the import's built-in road against the ffmpeg program given the same
// arguments, on ten minutes of audio in every format the import reads. Counters:
//   x_realtime  seconds of audio converted per second
//   peak_MB     peak resident memory of one conversion (ours: the whole process doing it;
//               ffmpeg: the ffmpeg process)
// Run: cmake --build build --target bench && build/bench/import_bench
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "import/audio_convert.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 600.0;

struct Format {
  const char* name;
  const char* file;
  std::vector<std::string> codec;
};
const std::vector<Format> kFormats = {
    {"wav_44k_stereo", "talk.wav", {"-c:a", "pcm_s16le"}}, {"mp3", "talk.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
    {"aac_m4a", "talk.m4a", {"-c:a", "aac", "-b:a", "128k"}}, {"flac", "talk.flac", {"-c:a", "flac"}},
    {"ogg_vorbis", "talk.ogg", {"-c:a", "libvorbis"}},      {"opus", "talk.opus", {"-c:a", "libopus", "-b:a", "64k"}},
};

fs::path ffmpeg_program() {
  static const fs::path p = qv::find_in_path("ffmpeg").value_or("ffmpeg");
  return p;
}

bool run(const std::vector<std::string>& args) {
  qv::SpawnOptions o;
  o.program = ffmpeg_program();
  o.args = args;
  auto child = qv::Child::spawn(o);
  return child && child->wait().success();
}

// Ten minutes of 44.1 kHz stereo with tones and noise, encoded once per run into every format.
struct Fixtures {
  fs::path dir;
  Fixtures() {
    std::string tmpl = (fs::temp_directory_path() / "quenlivar-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ::abort();
    dir = tmpl;
    const std::string source =
        "aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1234*t)+0.05*random(0)|"
        "0.3*sin(2*PI*660*t)+0.1*random(1):s=44100:d=600";
    for (const Format& f : kFormats) {
      std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                       "-i", source};
      args.insert(args.end(), f.codec.begin(), f.codec.end());
      args.push_back((dir / f.file).string());
      if (!run(args)) ::abort();
    }
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// Peak resident memory, in MB, of doing `work` once in a child process (with the processes it waits for).
double peak_mb(const std::function<void()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void convert_ours(const fs::path& src, const fs::path& dst) {
  const qv::ConvertOptions no_ffmpeg{[] { return std::optional<fs::path>(); }};
  auto r = qv::convert_audio_file(src, dst, no_ffmpeg);
  if (!r) ::abort();
}

void convert_ffmpeg(const fs::path& src, const fs::path& dst) {
  if (!run({"-y", "-i", src.string(), "-ac", "1", "-ar", "16000", "-sample_fmt", "s16", dst.string()})) ::abort();
}

void bench(benchmark::State& state, const Format& f, void (*convert)(const fs::path&, const fs::path&)) {
  const fs::path src = fixtures().dir / f.file;
  const fs::path dst = fixtures().dir / (std::string("out-") + f.name + ".wav");
  for (auto _ : state) convert(src, dst);
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = peak_mb([&] { convert(src, dst); });
}

const bool registered = [] {
  for (const Format& f : kFormats) {
    benchmark::RegisterBenchmark((std::string("BuiltIn/") + f.name).c_str(),
                                 [&f](benchmark::State& s) { bench(s, f, convert_ours); })
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("FfmpegProgram/") + f.name).c_str(),
                                 [&f](benchmark::State& s) { bench(s, f, convert_ffmpeg); })
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  }
  return true;
}();

}  // namespace
