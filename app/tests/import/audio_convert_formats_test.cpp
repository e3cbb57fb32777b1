// The built-in road on real containers and codecs, made by the ffmpeg program at test time.
#include <cmath>

#include <gtest/gtest.h>

#include "import/audio_convert.h"
#include "audio_fixtures.h"

namespace qv {
namespace {

using test::ffmpeg;
using test::make_wav;
using test::pcm16;
using test::read_file;
using test::read_output;
using test::TempDir;
using test::WavLayout;
using test::write_file;

// A finder that yields no path, so every conversion in these tests goes through the built-in road
// alone.
const ConvertOptions kNoFfmpeg{[] { return std::optional<std::filesystem::path>(); }};

// One second of a 440 Hz tone at 48 kHz in both channels, as a WAV.
std::filesystem::path tone_wav(const TempDir& dir) {
  // 48 kHz stereo differs from the 16 kHz mono output, so every conversion here has to resample
  // and mix down.
  WavLayout layout;
  layout.rate = 48000;
  layout.channels = 2;
  std::vector<int16_t> s;
  for (int i = 0; i < 48000; ++i) {
    // Left channel, amplitude 12000. For example, at i = 12 the phase is 2π·440·12/48000 ≈ 0.69
    // rad, the sine is ≈ 0.64, and v ≈ 7650.
    const auto v = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * 440.0 * i / 48000.0)));
    s.push_back(v);
    // The right channel is -v/2, so the two channels average to v/4: a tone of amplitude 3000.
    s.push_back(static_cast<int16_t>(-v / 2));
  }
  write_file(dir / "tone.wav", make_wav(layout, pcm16(s)));
  return dir / "tone.wav";
}

// Squares are summed as doubles, since 32767² does not fit in int16. An empty vector gives 0
// instead of a division by zero.
double rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

TEST(AudioConvertFormats, FlacDecodesToExactlyTheSamplesOfItsWav) {
  TempDir dir;
  const auto wav = tone_wav(dir);
  ffmpeg({"-i", wav.string(), "-c:a", "flac", (dir / "tone.flac").string()});
  auto from_wav = convert_audio_file(wav, dir / "a.wav", kNoFfmpeg);
  auto from_flac = convert_audio_file(dir / "tone.flac", dir / "b.wav", kNoFfmpeg);
  ASSERT_TRUE(from_wav) << from_wav.error();
  ASSERT_TRUE(from_flac) << from_flac.error();
  // 48000 frames at 48 kHz is 1000 ms, the duration both conversions return.
  EXPECT_EQ(*from_wav, 1000u);
  EXPECT_EQ(*from_flac, 1000u);
  // Every frame, the last one too (the decoder is drained at the end).
  const auto a = read_output(dir / "a.wav");
  const auto b = read_output(dir / "b.wav");
  // One second of 16 kHz mono output is 16000 samples.
  EXPECT_EQ(a.size(), 16000u);
  ASSERT_EQ(b.size(), a.size());
  // FLAC is lossless, so both files reach the resampler as the same PCM, and the outputs must
  // match sample for sample.
  EXPECT_TRUE(a == b) << "the FLAC's samples differ from its WAV's";
}

TEST(AudioConvertFormats, LossyFormatsDecode) {
  TempDir dir;
  const auto wav = tone_wav(dir);
  struct Case {
    const char* name;
    std::vector<std::string> codec;
  };
  for (const Case& c : {Case{"tone.mp3", {"-c:a", "libmp3lame"}}, Case{"tone.m4a", {"-c:a", "aac"}},
                        Case{"tone.aac", {"-c:a", "aac"}}, Case{"tone.ogg", {"-c:a", "libvorbis"}},
                        Case{"tone.opus", {"-c:a", "libopus"}}, Case{"tone.webm", {"-c:a", "libopus"}},
                        Case{"adpcm.wav", {"-c:a", "adpcm_ms"}}}) {
    // The input, then the codec options, then the output name. ffmpeg picks the container from the
    // output's extension.
    std::vector<std::string> args = {"-i", wav.string()};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back((dir / c.name).string());
    ffmpeg(args);
    auto r = convert_audio_file(dir / c.name, dir / "out.wav", kNoFfmpeg);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // Encoders add or trim priming samples: no exact count.
    EXPECT_NEAR(static_cast<double>(*r), 1000.0, 80.0) << c.name;
    // The output is mono, so its level is the level of the averaged tone.
    const double level = rms(read_output(dir / "out.wav"));
    // The mean of the two channels: a tone of amplitude 3000 (rms about 2120).
    EXPECT_NEAR(level, 2120.0, 300.0) << c.name;
  }
}

TEST(AudioConvertFormats, SkipsVideoAndCoverArtToFindTheAudioTrack) {
  TempDir dir;
  const auto wav = tone_wav(dir);
  const std::string picture = (dir / "cover.png").string();
  // One 32x32 red frame, used as the MP3's cover picture.
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", picture});
  ffmpeg({"-i", picture, "-i", wav.string(), "-map", "0", "-map", "1", "-c:v", "png", "-c:a", "libmp3lame",
          "-disposition:v", "attached_pic", (dir / "cover.mp3").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-i", wav.string(), "-map", "0:v", "-map", "1:a",
          "-t", "1", "-c:v", "mpeg4", "-c:a", "aac", (dir / "movie.mp4").string()});
  // Video with no audio stream, for the no-audio-track error below.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-c:v", "mpeg4",
          (dir / "silent-movie.mp4").string()});
  for (const char* name : {"cover.mp3", "movie.mp4"}) {
    auto r = convert_audio_file(dir / name, dir / "out.wav", kNoFfmpeg);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_NEAR(static_cast<double>(*r), 1000.0, 80.0) << name;
  }
  auto none = convert_audio_file(dir / "silent-movie.mp4", dir / "out.wav", kNoFfmpeg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "That file has no audio track.");
}

TEST(AudioConvertFormats, AFileCutInTheMiddleKeepsWhatDecoded) {
  TempDir dir;
  const auto wav = tone_wav(dir);
  for (const char* name : {"tone.flac", "tone.mp3", "tone.aac"}) {
    ffmpeg({"-i", wav.string(), (dir / name).string()});
    const std::string whole = read_file(dir / name);
    const std::string cut = std::string("cut-") + name;
    // Only the first half of the file's bytes is kept. About 500 ms should decode, and the 200–800
    // ms bounds leave room for headers and frame boundaries.
    write_file(dir / cut, whole.substr(0, whole.size() / 2));
    auto r = convert_audio_file(dir / cut, dir / "out.wav", kNoFfmpeg);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_GT(*r, 200u) << name;
    EXPECT_LT(*r, 800u) << name;
  }
}

TEST(AudioConvertFormats, DamageInTheMiddleIsSkippedNotFatal) {
  TempDir dir;
  const auto wav = tone_wav(dir);
  ffmpeg({"-i", wav.string(), (dir / "tone.mp3").string()});
  std::string bytes = read_file(dir / "tone.mp3");
  // 600 bytes starting a third of the way in are overwritten with a pattern that varies per byte.
  // More than half the audio must still come through.
  for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 600; ++i) bytes[i] = static_cast<char>(i * 31);
  write_file(dir / "damaged.mp3", bytes);
  auto r = convert_audio_file(dir / "damaged.mp3", dir / "out.wav", kNoFfmpeg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(*r, 500u);
}

}  // namespace
}  // namespace qv
