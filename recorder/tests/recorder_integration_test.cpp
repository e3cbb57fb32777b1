// The real `quenlivar-recorder` with the test tone, driven over its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/io_error.h"
#include "common/recorder_protocol.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"
#include "wav_read.h"

extern char** environ;

using namespace qv;
using namespace std::chrono_literals;
using qv::test::parse_wav;
using qv::test::read_file;
using qv::test::TempDir;

namespace {

struct Options {
  bool fast = false;
  bool tone = true;
  bool stdout_closed = false;
};

class Recorder {
 public:
  explicit Recorder(Options opt = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (opt.stdout_closed) {
      posix_spawn_file_actions_addclose(&fa, 1);
    } else {
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("QUENLIVAR_TEST_TONE")) env.emplace_back(v);
    }
    if (opt.tone) env.emplace_back("QUENLIVAR_TEST_TONE=1");
    if (opt.fast) env.emplace_back("QUENLIVAR_TEST_TONE_FAST=1");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = (qv::test::bin_dir() / "quenlivar-recorder").string();
    char* argv[] = {prog.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Recorder() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void send_cmd(const rec::Command& c) { send(rec::serialize_recorder_command(c)); }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line, or nullopt at the end of the output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  // Events up to and including the first one that is not `level` (counted) or `source_lost`.
  std::optional<rec::Event> next_answer(int* levels = nullptr, int* lost = nullptr,
                                        std::chrono::milliseconds limit = 5000ms) {
    for (;;) {
      auto l = line(limit);
      if (!l) return std::nullopt;
      auto e = rec::parse_recorder_event(*l);
      EXPECT_TRUE(e.has_value()) << *l;
      if (!e) return std::nullopt;
      if (std::holds_alternative<rec::Level>(*e)) {
        if (levels) ++*levels;
        continue;
      }
      if (std::holds_alternative<rec::SourceLost>(*e) && lost) {
        ++*lost;
        continue;
      }
      return e;
    }
  }

  // Reads events until `n` levels with sound (rms of at least 0.05) have come: it has recorded
  // n x 50 ms or more. Every level is counted in `levels` when given. False at the end of the
  // output or after `limit` without an event.
  bool sound_levels(int n, int* levels = nullptr, std::chrono::milliseconds limit = 5000ms) {
    while (n > 0) {
      auto l = line(limit);
      if (!l) return false;
      auto e = rec::parse_recorder_event(*l);
      auto* level = e ? std::get_if<rec::Level>(&*e) : nullptr;
      if (level && levels) ++*levels;
      if (level && level->rms >= 0.05f) --n;
    }
    return true;
  }

  // Exit status, or -1 if it has not ended within `limit`.
  int wait_exit(std::chrono::milliseconds limit = 5000ms) {
    if (!test::wait_process_end(pid_, test::deadline_in(limit))) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_now() { ::kill(pid_, SIGKILL); }
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

rec::RecStart start(std::vector<rec::Source> s, const std::filesystem::path& p) { return {std::move(s), p.string()}; }

TEST(RecorderProgram, AnswersTheLoopCommands) {
  Recorder r;
  EXPECT_EQ(r.line(), R"({"event":"ready"})");
  r.send(" \t{\"cmd\":\"ping\"}\r");
  r.send("");
  r.send(R"({"cmd":"rec_stop"})");
  r.send(R"({"cmd":"ping","id":7})");
  r.send("{\"cmd\":\"ping\"}\xFF");
  EXPECT_EQ(r.line(), R"({"event":"pong"})");
  EXPECT_EQ(r.line(), R"({"event":"error","message":"Nothing is recording."})");
  EXPECT_EQ(r.line(), R"({"event":"pong"})");
  EXPECT_EQ(r.line(), R"({"event":"error","message":"Couldn't read a recorder command: stream did not contain valid UTF-8"})");
  EXPECT_EQ(r.line(), std::nullopt);
  EXPECT_EQ(r.wait_exit(), 0);
}

constexpr std::uintmax_t kHeaderBytes = 44;

// Waits until the file at `path` (which may not exist yet) holds more than `bytes`, or `limit`
// passes. The recorder writes its file in pieces of 8 KiB, about a quarter second of one source.
bool grows_past(const std::filesystem::path& path, std::uintmax_t bytes, std::chrono::milliseconds limit = 5000ms) {
  return test::wait_in_folder(path.parent_path(), [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && size > bytes;
  }, test::deadline_in(limit));
}

// Waits until each channel of the stereo file at `path` holds `samples` of sound, or `limit` passes:
// however far a loaded machine holds a tone back, the file then has that much of each.
bool holds_sound(const std::filesystem::path& path, std::size_t samples, std::chrono::milliseconds limit = 10000ms) {
  return test::wait_in_folder(path.parent_path(), [&] {
    const std::string f = read_file(path);
    std::size_t sound[2] = {0, 0};
    for (std::size_t at = kHeaderBytes; at + 4 <= f.size(); at += 4) {
      sound[0] += qv::test::le16(f, at) != 0;
      sound[1] += qv::test::le16(f, at + 2) != 0;
    }
    return sound[0] >= samples && sound[1] >= samples;
  }, test::deadline_in(limit));
}

TEST(RecorderProgram, RecordsBothSourcesInRealTime) {
  TempDir dir;
  auto path = dir / "recordings" / "a.wav";
  Recorder r;
  r.line();
  auto t0 = std::chrono::steady_clock::now();
  r.send_cmd(start({rec::Source::mic, rec::Source::system}, path));
  EXPECT_EQ(r.next_answer(), rec::Event(rec::Started{path.string(), {rec::Source::mic, rec::Source::system}}));
  r.send_cmd(start({rec::Source::mic}, dir / "b.wav"));
  int levels = 0;
  EXPECT_EQ(r.next_answer(&levels), rec::Event(rec::Error{"A recording is already in progress."}));
  ASSERT_TRUE(r.sound_levels(20, &levels));  // one level every 50 ms or more, each with sound
  ASSERT_TRUE(holds_sound(path, 16000)) << "the file never held a second of each tone";
  r.send_cmd(rec::RecStop{});
  auto stopped = r.next_answer(&levels);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(stopped && std::holds_alternative<rec::Stopped>(*stopped));
  auto s = std::get<rec::Stopped>(*stopped);
  EXPECT_GE(levels, 20);
  EXPECT_LE(levels, static_cast<int>(elapsed / 50ms) + 1);

  std::string bytes = read_file(path);
  EXPECT_EQ(s.out_path, path.string());
  EXPECT_EQ(s.bytes, bytes.size());
  EXPECT_EQ(s.sample_rate, 16000u);
  EXPECT_EQ(s.channels, 2);
  auto wav = parse_wav(bytes);
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.sample_rate, 16000u);
  EXPECT_EQ(wav.channels, 2);
  uint64_t frames = wav.samples.size() / 2;
  EXPECT_EQ(s.duration_ms, frames * 1000 / 16000);
  // Each channel is its own tone from its first sample, whole and in order: a tone held back only
  // has silence put in where it was late. No more of it than real time makes (a chunk every 20 ms).
  const auto most = static_cast<std::size_t>(320 * (1 + elapsed / 20ms));
  for (auto [channel, freq] : {std::pair{0, 440.0}, std::pair{1, 660.0}}) {
    const auto heard = qv::test::heard_in_order(qv::test::sine16(freq, 16000, 0.2 * 32767, frames), wav.channel(channel));
    EXPECT_EQ(heard.stray, 0u) << freq << " Hz: " << heard;
    EXPECT_GE(heard.matched, 16000u) << freq << " Hz: " << heard;
    EXPECT_LE(heard.matched, most) << freq << " Hz: " << heard;
  }
}

TEST(RecorderProgram, SystemAloneIsMono660WithNoWarning) {
  TempDir dir;
  Recorder r({.fast = true});
  r.line();
  r.send_cmd(start({rec::Source::system}, dir / "s.wav"));
  EXPECT_EQ(r.next_answer(), rec::Event(rec::Started{(dir / "s.wav").string(), {rec::Source::system}}));
  ASSERT_TRUE(r.sound_levels(2));
  auto t0 = std::chrono::steady_clock::now();
  r.send_cmd(rec::RecStop{});
  auto stopped = r.next_answer();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // a fast tone never blocks the stop
  ASSERT_TRUE(stopped && std::holds_alternative<rec::Stopped>(*stopped));
  auto wav = parse_wav(read_file(dir / "s.wav"));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_NEAR(qv::test::tone_frequency(wav.samples, 16000), 660.0, 1.0);
}

TEST(RecorderProgram, FastToneWithTwoSourcesStopsPromptly) {
  TempDir dir;
  Recorder r({.fast = true});
  r.line();
  r.send_cmd(start({rec::Source::system, rec::Source::mic}, dir / "f.wav"));
  int lost = 0;
  auto started = r.next_answer(nullptr, &lost);
  ASSERT_TRUE(started && std::holds_alternative<rec::Started>(*started));
  ASSERT_TRUE(r.sound_levels(6));
  auto t0 = std::chrono::steady_clock::now();
  r.send_cmd(rec::RecStop{});
  auto stopped = r.next_answer(nullptr, &lost);  // a starved tone thread may be dropped: tolerated
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(stopped && std::holds_alternative<rec::Stopped>(*stopped));
  EXPECT_EQ(std::get<rec::Stopped>(*stopped).bytes, read_file(dir / "f.wav").size());
  EXPECT_TRUE(parse_wav(read_file(dir / "f.wav")).valid);
}

TEST(RecorderProgram, StartFailureIsOneError) {
  TempDir dir;
  qv::test::write_file(dir / "file", "x");
  Recorder r;
  r.line();
  r.send_cmd(start({rec::Source::mic, rec::Source::system}, dir / "file" / "sub" / "a.wav"));
  r.send_cmd(rec::RecStop{});
  EXPECT_EQ(r.line(), R"x({"event":"error","message":"Couldn't create the recordings folder: Not a directory (os error 20)"})x");
  EXPECT_EQ(r.line(), R"({"event":"error","message":"Nothing is recording."})");
  // A NUL inside the path must not shorten it to another file.
  r.send(R"({"cmd":"rec_start","sources":["mic"],"out_path":")" + (dir / "a").string() + R"(\u0000b.wav"})");
  EXPECT_EQ(r.next_answer(), rec::Event(rec::Started{(dir / "a").string() + std::string(1, '\0') + "b.wav",
                                                      {rec::Source::mic}}));
  EXPECT_EQ(r.next_answer(),
            rec::Event(rec::Error{"Couldn't create the WAV file: file name contained an unexpected NUL byte"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(RecorderProgram, EndOfInputFinishesTheFile) {
  TempDir dir;
  auto path = dir / "eof.wav";
  Recorder r;
  r.line();
  r.send_cmd(start({rec::Source::mic}, path));
  ASSERT_TRUE(std::holds_alternative<rec::Started>(*r.next_answer()));
  ASSERT_TRUE(r.sound_levels(4));
  r.close_input();
  EXPECT_EQ(r.wait_exit(), 0);
  auto wav = parse_wav(read_file(path));
  EXPECT_TRUE(wav.valid);
  EXPECT_GT(wav.samples.size(), 1000u);
}

TEST(RecorderProgram, AKilledRecorderLeavesAReadableFile) {
  TempDir dir;
  auto path = dir / "killed.wav";
  Recorder r;
  r.line();
  r.send_cmd(start({rec::Source::mic}, path));
  ASSERT_TRUE(std::holds_alternative<rec::Started>(*r.next_answer()));
  ASSERT_TRUE(r.sound_levels(32));  // past the header's refresh after a second
  // Held while it records, so start-up in a second program on the folder leaves it alone; the
  // kill lets go of it, and the next start finds it as the crash left it.
  auto live = claim_unwritten(path);
  EXPECT_TRUE(live && !*live);
  r.kill_now();
  EXPECT_EQ(r.wait_exit(), 128 + SIGKILL);
  auto left = claim_unwritten(path);
  EXPECT_TRUE(left && *left);
  std::string f = read_file(path);
  ASSERT_GE(f.size(), 44u);
  uint32_t data = qv::test::le32(f, 40);
  EXPECT_EQ(qv::test::le32(f, 4), 36 + data);
  EXPECT_GE(data, 16000u);  // at least the first second is described by the header
  EXPECT_LE(44u + data, f.size());
  EXPECT_EQ(data % 2, 0u);
}

TEST(RecorderProgram, GoesOnRecordingWhenNobodyReadsItsOutput) {
  TempDir dir;
  auto path = dir / "unread.wav";
  Recorder r;
  r.line();
  r.close_output();  // every later line meets a closed pipe
  r.send_cmd(start({rec::Source::mic}, path));
  ASSERT_TRUE(grows_past(path, kHeaderBytes));  // it records though every level line fails
  r.send_cmd(rec::RecStop{});
  r.send_cmd(rec::RecStart{{rec::Source::system}, (dir / "second.wav").string()});
  ASSERT_TRUE(grows_past(dir / "second.wav", kHeaderBytes));
  r.close_input();  // the second recording is stopped and finished
  EXPECT_EQ(r.wait_exit(), 0);
  EXPECT_TRUE(parse_wav(read_file(path)).valid);
  EXPECT_TRUE(parse_wav(read_file(dir / "second.wav")).valid);
}

TEST(RecorderProgram, AClosedStandardOutputNeverReachesTheFile) {
  TempDir dir;
  auto path = dir / "closed.wav";
  Recorder r({.stdout_closed = true});
  r.send_cmd(start({rec::Source::mic}, path));
  // Its output is gone, so the file tells when it has recorded a while (and written level lines).
  ASSERT_TRUE(grows_past(path, kHeaderBytes));
  r.send_cmd(rec::RecStop{});
  r.close_input();
  EXPECT_EQ(r.wait_exit(), 0);
  auto wav = parse_wav(read_file(path));
  EXPECT_TRUE(wav.valid);
  EXPECT_EQ(read_file(path).find("\"event\""), std::string::npos);
}

}  // namespace
