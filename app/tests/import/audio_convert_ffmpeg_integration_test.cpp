// The FFmpeg road, with fake ffmpeg programs and once with the real one.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "import/audio_convert.h"
#include "audio_fixtures.h"
#include "import/find_ffmpeg.h"
#include "common/wav_reader.h"

namespace qv {
namespace {

using test::make_wav;
using test::pcm16;
using test::read_file;
using test::read_output;
using test::TempDir;
using test::WavLayout;
using test::write_file;

// QUENLIVAR_FFMPEG for one test; the tests run on one thread.
class ScopedFfmpegEnv {
 public:
  explicit ScopedFfmpegEnv(const std::optional<std::string>& value) {
    if (value) ::setenv("QUENLIVAR_FFMPEG", value->c_str(), 1);
    else ::unsetenv("QUENLIVAR_FFMPEG");
  }
  ~ScopedFfmpegEnv() { ::unsetenv("QUENLIVAR_FFMPEG"); }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// 0.5 s of 44.1 kHz stereo: not the recording format, so the copy road passes it on.
void write_cd_wav(const std::filesystem::path& p) {
  WavLayout cd;
  cd.rate = 44100;
  cd.channels = 2;
  write_file(p, make_wav(cd, pcm16(std::vector<int16_t>(44100, 3000))));
}

TEST(AudioConvertFfmpeg, RunsFfmpegOnTheOpenedFileAndReadsBackItsWav) {
  TempDir dir;
  const auto ffmpeg = test::fake_ffmpeg(dir.path(), "ok");
  write_cd_wav(dir / "-talk.wav");
  // The file opened once reaches ffmpeg as its standard input, never by name; a relative output
  // name beginning with "-" reaches it as an absolute path, never as an option.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = convert_audio_file("-talk.wav", "-out.wav", {[&] { return std::optional(ffmpeg); }});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1500u);
  EXPECT_EQ(lines(read_file(ffmpeg.string() + ".args")),
            (std::vector<std::string>{"-y", "-i", "/dev/stdin", "-ac", "1", "-ar", "16000", "-sample_fmt", "s16",
                                      (dir / "-out.wav").string(), "stdin=" + (dir / "-talk.wav").string()}));
}

TEST(AudioConvertFfmpeg, NoOutputFallsBackToTheBuiltInRoad) {
  TempDir dir;
  const auto ffmpeg = test::fake_ffmpeg(dir.path(), "noout");
  write_cd_wav(dir / "talk.wav");
  auto r = convert_audio_file(dir / "talk.wav", dir / "out.wav", {[&] { return std::optional(ffmpeg); }});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 500u);
  EXPECT_EQ(read_output(dir / "out.wav").size(), 8000u);
  EXPECT_TRUE(std::filesystem::exists(ffmpeg.string() + ".args"));  // it did run
}

TEST(AudioConvertFfmpeg, AnUnreadableResultIsReportedWithoutTheBuiltInRoad) {
  TempDir dir;
  const auto ffmpeg = test::fake_ffmpeg(dir.path(), "garbage");
  write_cd_wav(dir / "talk.wav");
  auto r = convert_audio_file(dir / "talk.wav", dir / "out.wav", {[&] { return std::optional(ffmpeg); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't read the converted WAV: Ill-formed WAVE file: no RIFF tag found");
  EXPECT_EQ(read_file(dir / "out.wav"), "this is no WAV file");
}

// An MP3 whose frame headers are intact but whose audio data is all 0xFF: it opens, yet no
// frame decodes.
std::string damaged_mp3(const TempDir& dir) {
  write_cd_wav(dir / "tone.wav");
  test::ffmpeg({"-i", (dir / "tone.wav").string(), "-c:a", "libmp3lame", "-b:a", "128k", (dir / "tone.mp3").string()});
  std::string b = read_file(dir / "tone.mp3");
  size_t pos = 0;
  if (b.compare(0, 3, "ID3") == 0)
    pos = 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
  static const int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kRates[] = {44100, 48000, 32000};
  bool first = true;
  while (pos + 4 <= b.size() && static_cast<uint8_t>(b[pos]) == 0xFF) {
    const auto h = static_cast<uint8_t>(b[pos + 2]);
    const size_t size = 144 * kKbps[h >> 4] * 1000 / kRates[(h >> 2) & 3] + ((h >> 1) & 1);
    // The first frame is the encoder's information frame; the others carry the audio.
    if (!first)
      for (size_t i = pos + 4; i < pos + size && i < b.size(); ++i) b[i] = '\xFF';
    first = false;
    pos += size;
  }
  return b;
}

TEST(AudioConvertFfmpeg, FailingFfmpegIsNamedInTheBuiltInFailure) {
  TempDir dir;
  WavLayout cd;
  cd.rate = 44100;
  write_file(dir / "empty.wav", make_wav(cd, ""));
  write_file(dir / "damaged.mp3", damaged_mp3(dir));
  const auto failing = test::fake_ffmpeg(dir.path(), "fail");
  const std::string text = "That audio file didn't contain any samples.";
  for (const char* name : {"empty.wav", "damaged.mp3"}) {
    {
      ScopedFfmpegEnv env(failing.string());
      auto r = convert_audio_file(dir / name, dir / "out.wav");
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), text + " FFmpeg is on this PC but couldn't convert that file.") << name;
    }
    auto alone = convert_audio_file(dir / name, dir / "out.wav", {[] { return std::optional<std::filesystem::path>(); }});
    ASSERT_FALSE(alone) << name;
    EXPECT_EQ(alone.error(), text) << name;
  }
}

TEST(AudioConvertFfmpeg, FindsFfmpegThroughTheVariableOrOnPath) {
  TempDir dir;
  const auto ok = test::fake_ffmpeg(dir.path(), "ok");
  std::filesystem::create_directory(dir / "folder");
  const auto on_path = find_in_path("ffmpeg");
  ASSERT_TRUE(on_path);
  for (const auto& passed_over : {dir / "folder", dir / "missing", std::filesystem::path()}) {
    ScopedFfmpegEnv env(passed_over.string());
    EXPECT_EQ(find_ffmpeg(), on_path) << passed_over;
  }
  ScopedFfmpegEnv env(ok.string());
  EXPECT_EQ(find_ffmpeg(), ok);
}

TEST(AudioConvertFfmpeg, TheRealFfmpegConverts) {
  TempDir dir;
  ScopedFfmpegEnv env(std::nullopt);
  ASSERT_TRUE(find_ffmpeg());
  write_cd_wav(dir / "talk.wav");
  // ffmpeg writes an MP4's index after its audio: reading it needs a seekable input.
  for (const std::string name : {"talk.mp3", "talk.m4a"}) {
    test::ffmpeg({"-i", (dir / "talk.wav").string(), (dir / name).string()});
    if (name.ends_with("m4a")) {
      const std::string bytes = read_file(dir / name);
      ASSERT_GT(bytes.find("moov"), bytes.find("mdat")) << "the index must come last";
    }
    auto r = convert_audio_file(dir / name, dir / "out.wav");
    ASSERT_TRUE(r) << r.error();
    // ffmpeg's WAV, not the built-in road's after a failed run: only ffmpeg writes a LIST chunk.
    EXPECT_NE(read_file(dir / "out.wav").find("LIST"), std::string::npos) << name;
    EXPECT_NEAR(static_cast<double>(*r), 500.0, 60.0) << name;
    auto header = read_wav_header(dir / "out.wav");
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->channels, 1);
    EXPECT_EQ(header->sample_rate, 16000u);
    EXPECT_EQ(header->bits_per_sample, 16);
  }
}

}  // namespace
}  // namespace qv
