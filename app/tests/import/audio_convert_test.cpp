/*
 * Tests the conversion of an audio file into a 16 kHz mono 16-bit WAV. They cover the extension
 * check, the byte-for-byte copy of a file already in that format, and decoding with channel
 * mixing, resampling and clamping. They also check the exact error texts, the shown resampler and
 * the WAV header reader. Two option sets pick the path: kNoFfmpeg finds no FFmpeg, and
 * kBrokenFfmpeg names one that cannot start, so the built-in decoder runs and its failures gain
 * kFfmpegSentence.
 */
#include "import/audio_convert.h"

#include <sys/resource.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "common/resampler.h"
#include "common/wav_reader.h"

namespace qv {
namespace {

using test::f32;
using test::make_wav;
using test::pcm16;
using test::read_file;
using test::read_output;
using test::TempDir;
using test::WavLayout;
using test::write_file;

const std::string kNotAudio =
    "That file isn't an audio format Quenlivar can read. Use WAV, MP3, M4A, AAC, OGG, FLAC, or MP4.";
const std::string kNoSamples = "That audio file didn't contain any samples.";
const std::string kFfmpegSentence = " FFmpeg is on this PC but couldn't convert that file.";

// The built-in road alone: no FFmpeg on this PC.
const ConvertOptions kNoFfmpeg{[] { return std::optional<std::filesystem::path>(); }};
// FFmpeg "found" but unable to start: the built-in road runs, and its failures say FFmpeg is here.
const ConvertOptions kBrokenFfmpeg{[] { return std::optional<std::filesystem::path>("/nonexistent/ffmpeg"); }};

// Gives the sample the tests expect for a float: it clamps to [-1, 1], scales by 32767 and
// truncates toward zero, so 0.5 gives 16383 and -1 gives -32767, never -32768.
int16_t to_i16(float x) { return static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f); }

// The case of the extension does not matter, and only the text after the last dot counts. A name
// that is only a dot and an extension, such as ".wav", has no extension, while "..wav" has one.
// Trailing spaces are refused.
TEST(AudioExtension, AcceptsTheListedExtensionsInAnyCase) {
  for (const char* name : {"Talk.WAV", "talk.Mp3", "x.tar.ogg", "a.wave", "a.M4A", "a.aac", "a.mp4", "a.oga",
                           "a.flac", "a.mpeg", "a.mpga", "a.opus", "a.webm", "..wav", "dir.x/a.wav"})
    EXPECT_TRUE(has_audio_extension(name)) << name;
  for (const char* name : {"talk.wav.txt", "talk", ".wav", "a.", "..", "a.wma", "a.wav ", "a.\xff", "wav"})
    EXPECT_FALSE(has_audio_extension(name)) << name;
}

// kBrokenFfmpeg is used so a fallback would show up as the FFmpeg sentence. Getting exactly
// kNotAudio shows the name is refused before any decoding or FFmpeg step.
TEST(AudioConvert, RefusesAnExtensionBeforeOpeningAnything) {
  TempDir dir;
  // Each name exists and holds a WAV the copy road would take: the extension alone refuses it.
  for (const char* name : {"talk.wav.txt", "talk", ".wav", "a."}) {
    write_file(dir / name, make_wav({}, pcm16({1, 2, 3})));
    auto r = convert_audio_file(dir / name, dir / "out.wav", kBrokenFfmpeg);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), kNotAudio) << name;
  }
  // No refused name may leave an output behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
  // An accepted name that is missing gets as far as opening it.
  auto r = convert_audio_file(dir / "missing.WAV", dir / "out.wav", kNoFfmpeg);
  ASSERT_FALSE(r);
  // Operating-system failures carry the errno text and its number, here ENOENT, after a fixed
  // prefix.
  EXPECT_EQ(r.error(), "Couldn't open the audio file: No such file or directory (os error 2)");
}

// A 16 kHz mono PCM WAV is copied whatever its extension or extra chunks. The duration comes from
// the sample count, truncated to whole milliseconds: 15 samples gives 0, 32000 gives 2000 and 1601
// gives 100.
TEST(AudioConvert, CopiesA16kMonoPcmWavByteForByteWhateverItsName) {
  TempDir dir;
  struct Case {
    const char* name;
    WavLayout layout;
    size_t samples;
    uint64_t ms;
  };
  WavLayout with_list;
  with_list.list_chunk = true;
  WavLayout extensible;
  extensible.extensible = true;
  for (const Case& c : {Case{"short.wav", {}, 15, 0}, Case{"speech.mp3", with_list, 32000, 2000},
                        Case{"ext.wave", extensible, 1601, 100}}) {
    std::vector<int16_t> samples(c.samples);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7 - 3000);
    const std::string bytes = make_wav(c.layout, pcm16(samples));
    write_file(dir / c.name, bytes);
    // FFmpeg would fail here; the copy road never asks for it.
    auto r = convert_audio_file(dir / c.name, dir / "out.wav", kBrokenFfmpeg);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.ms) << c.name;
    EXPECT_TRUE(read_file(dir / "out.wav") == bytes) << c.name << ": not a byte-for-byte copy";
  }
  // The copy path has its own prefix when the destination folder is missing.
  auto failed = convert_audio_file(dir / "short.wav", dir / "no-such-folder" / "out.wav", kBrokenFfmpeg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Couldn't copy the audio file: No such file or directory (os error 2)");
}

// Any WAV that differs in channels, rate, depth or sample type from the recording format goes
// through the decoder, not the copy. Each expected list follows the to_i16 rule.
TEST(AudioConvert, ConvertsWavsThatAreNotTheRecordingFormat) {
  TempDir dir;
  WavLayout stereo;
  stereo.channels = 2;
  WavLayout cd;
  cd.rate = 44100;
  WavLayout deep;
  deep.bits = 24;
  WavLayout flt;
  flt.tag = 3;
  flt.bits = 32;
  WavLayout u8;
  u8.bits = 8;
  struct Case {
    const char* name;
    WavLayout layout;
    std::string data;
    std::vector<int16_t> expected;
  };
  for (const Case& c : {
           // Stereo frames are averaged: (16384 - 16384)/2 gives 0, and (16384 + 16384)/2 = 16384,
           // which is 0.5 of full scale and gives 16383.
           Case{"stereo.wav", stereo, pcm16({16384, -16384, 16384, 16384}), {0, 16383}},
           Case{"cd.wav", cd, pcm16({16384}), {16383}},
           Case{"deep.wav", deep, test::pcm24({0x400000, -0x400000, 0x7FFFFF}), {16383, -16383, 32766}},
           Case{"float.wav", flt, f32({0.5f, -0.25f}), {16383, -8191}},
           Case{"u8.wav", u8, std::string("\xC0\x00\x80", 3), {16383, -32767, 0}},
       }) {
    write_file(dir / c.name, make_wav(c.layout, c.data));
    auto r = convert_audio_file(dir / c.name, dir / "out.wav", kNoFfmpeg);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(read_output(dir / "out.wav"), c.expected) << c.name;
  }
}

// At 48 kHz the output keeps input sample 3k as output k, so 48000 samples become 16000 and last
// 1000 ms.
TEST(AudioConvert, Resamples48kTo16kTakingEveryThirdSample) {
  TempDir dir;
  WavLayout layout;
  layout.rate = 48000;
  std::vector<int16_t> in(48000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>((i * 131) % 60000 - 30000);
  write_file(dir / "in.wav", make_wav(layout, pcm16(in)));
  auto r = convert_audio_file(dir / "in.wav", dir / "out.wav", kNoFfmpeg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1000u);
  auto out = read_output(dir / "out.wav");
  ASSERT_EQ(out.size(), 16000u);
  // The input goes through float as sample/32768 and comes back through to_i16, so 32768 maps to
  // 32767.
  for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], to_i16(in[3 * k] / 32768.0f)) << k;
}

// Upsampling by two inserts the mean of each pair. From 0, 0.5 and -0.5 it gives 0, 0.25 → 8191,
// 0.5 → 16383, then 0 and -0.5 → -16383, five samples in all.
TEST(AudioConvert, Resamples8kWithMidpoints) {
  TempDir dir;
  WavLayout layout;
  layout.rate = 8000;
  write_file(dir / "in.wav", make_wav(layout, pcm16({0, 16384, -16384})));
  auto r = convert_audio_file(dir / "in.wav", dir / "out.wav", kNoFfmpeg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_output(dir / "out.wav"), (std::vector<int16_t>{0, 8191, 16383, 0, -16383}));
  EXPECT_EQ(*r, 0u);  // 5 samples
}

// Three float channels per frame are averaged: (0.3, 0.3, 0.3) gives 0.3, (0.5, -0.5, 0) gives 0,
// and (1, 1, -0.5) gives 0.5.
TEST(AudioConvert, MixesChannelsToTheirMean) {
  TempDir dir;
  WavLayout three;
  three.tag = 3;
  three.bits = 32;
  three.channels = 3;
  write_file(dir / "in.wav", make_wav(three, f32({0.3f, 0.3f, 0.3f, 0.5f, -0.5f, 0.0f, 1.0f, 1.0f, -0.5f})));
  auto r = convert_audio_file(dir / "in.wav", dir / "out.wav", kNoFfmpeg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_output(dir / "out.wav"),
            (std::vector<int16_t>{to_i16((0.3f + 0.3f + 0.3f) / 3.0f), 0, to_i16(1.5f / 3.0f)}));
}

// Values past ±1, including ±infinity and 1e30, land on ±32767 and NaN becomes 0. 0.99999 × 32767
// ≈ 32766.7 truncates to 32766.
TEST(AudioConvert, ClampsOutOfRangeSamplesAndWritesNanAsZero) {
  TempDir dir;
  WavLayout flt;
  flt.tag = 3;
  flt.bits = 32;
  const float inf = std::numeric_limits<float>::infinity();
  write_file(dir / "in.wav", make_wav(flt, f32({1.5f, -1.0f, -1.5f, std::nanf(""), 0.99999f, inf, -inf, 1e30f})));
  auto r = convert_audio_file(dir / "in.wav", dir / "out.wav", kNoFfmpeg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_output(dir / "out.wav"),
            (std::vector<int16_t>{32767, -32767, -32767, 0, 32766, 32767, -32767, 32767}));
}

// A header that promises more data than the file holds is not an error. The 24000 samples present
// at 48 kHz give 8000 output samples and 500 ms.
TEST(AudioConvert, KeepsWhatDecodedFromAFileCutShort) {
  TempDir dir;
  WavLayout layout;
  layout.rate = 48000;
  std::vector<int16_t> in(48000, 1000);
  std::string wav = make_wav(layout, pcm16(in));
  write_file(dir / "cut.wav", wav.substr(0, 44 + 2 * 24000));  // header still promises 48000
  auto r = convert_audio_file(dir / "cut.wav", dir / "out.wav", kNoFfmpeg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 500u);
  EXPECT_EQ(read_output(dir / "out.wav").size(), 8000u);
}

// Each built-in failure has its own text, and kFfmpegSentence is appended when an FFmpeg was found
// but could not convert.
TEST(AudioConvert, BuiltInFailuresGiveTheirTextsAndMentionAnFfmpegThatFailed) {
  TempDir dir;
  WavLayout cd;
  cd.rate = 44100;
  cd.channels = 2;
  // A header with no data is not in the recording format, since it is 44.1 kHz stereo. It
  // therefore reaches the decoder, which yields no samples. A 16 kHz mono header-only file would
  // be copied instead.
  write_file(dir / "silent.wav", make_wav(cd, ""));
  write_file(dir / "empty.mp3", "");
  std::string garbage;
  // Fixed bytes that follow no audio format, so the result repeats on every run.
  for (int i = 0; i < 5000; ++i) garbage.push_back(static_cast<char>((i * 7919) % 251));
  write_file(dir / "garbage.m4a", garbage);
  const std::string kCannotDecode =
      "Quenlivar couldn't decode that audio. WAV, MP3, M4A, AAC, OGG, and FLAC work without extra software.";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"silent.wav", kNoSamples}, Case{"empty.mp3", kCannotDecode},
                        Case{"garbage.m4a", kCannotDecode}}) {
    auto alone = convert_audio_file(dir / c.name, dir / "out.wav", kNoFfmpeg);
    ASSERT_FALSE(alone) << c.name;
    EXPECT_EQ(alone.error(), c.text) << c.name;
    auto with_ffmpeg = convert_audio_file(dir / c.name, dir / "out.wav", kBrokenFfmpeg);
    ASSERT_FALSE(with_ffmpeg) << c.name;
    EXPECT_EQ(with_ffmpeg.error(), c.text + kFfmpegSentence) << c.name;
  }
  // Nothing decoded, so nothing was written.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
}

// Peak memory shows whether the size fields in a chunk drive an allocation before the file is
// checked against them.
TEST(AudioConvert, ADamagedHeaderCannotFillMemory) {
  // A tag that announces 1 GiB in a file of a hundred bytes: the decoder library would zero a
  // buffer that size before finding the file too short.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // A plain fmt chunk for 44.1 kHz audio, so that parsing reaches the LIST chunk that follows.
  const std::string fmt = std::string("fmt ") + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(44100) +
                          le32(44100 * 4) + std::string("\x04\x00\x10\x00", 4);
  const std::string list = "LIST" + le32(0xFFFFFFF0u) + "INFO" + "INAM" + le32(1u << 30) + "name";
  TempDir dir;
  // The RIFF size is also far past the file size, and there is no data chunk.
  write_file(dir / "huge-tag.wav", "RIFF" + le32(0xFFFFFFF0u) + "WAVE" + fmt + list);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_FALSE(convert_audio_file(dir / "huge-tag.wav", dir / "out.wav", kNoFfmpeg));
  ::getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss counts kilobytes, so the bound is 256 MiB over the process's earlier peak.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB of peak memory added";
}

// 44.1 kHz input is decoded, and a failure in writing the output gives only the system text. There
// is no prefix and no FFmpeg sentence, even with kBrokenFfmpeg.
TEST(AudioConvert, AWriterFailureIsItsOwnTextAlone) {
  TempDir dir;
  WavLayout cd;
  cd.rate = 44100;
  write_file(dir / "in.wav", make_wav(cd, pcm16({1, 2, 3})));
  auto r = convert_audio_file(dir / "in.wav", dir / "no-such-folder" / "out.wav", kBrokenFfmpeg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// The resampler keeps state between calls. Output from 37-sample pieces must equal output from the
// whole buffer, with a length close to in × 16000 / rate, for example about 333 for 1000 samples
// at 48 kHz.
TEST(ImportResampler, FeedingInPiecesMatchesFeedingWhole) {
  std::vector<float> in(1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i) * 0.37f);
  for (int rate : {8000, 11025, 22050, 44100, 48000, 96000}) {
    std::vector<float> whole, pieces;
    Resampler a(rate, 16000), b(rate, 16000);
    a.process(in, whole);
    for (size_t at = 0; at < in.size(); at += 37)
      b.process(std::span<const float>(in).subspan(at, std::min<size_t>(37, in.size() - at)), pieces);
    EXPECT_EQ(whole, pieces) << rate;
    EXPECT_NEAR(static_cast<double>(whole.size()), in.size() * 16000.0 / rate, 2.0) << rate;
    // The first output sample is the first input sample unchanged, at every rate.
    EXPECT_EQ(whole.front(), in.front());
  }
}

// A WAVE_FORMAT_EXTENSIBLE header with a LIST chunk still reports its real format.
TEST(WavReader, WalksChunksAndReportsTheHeader) {
  TempDir dir;
  WavLayout ext;
  ext.extensible = true;
  ext.tag = 3;
  ext.bits = 32;
  ext.channels = 2;
  ext.list_chunk = true;
  write_file(dir / "a.wav", make_wav(ext, f32({0, 0, 0, 0, 0, 0})));
  auto h = read_wav_header(dir / "a.wav");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->format, WavSampleFormat::Float);
  EXPECT_EQ(h->channels, 2);
  EXPECT_EQ(h->sample_rate, 16000u);
  EXPECT_EQ(h->bits_per_sample, 32);
  // samples counts values across all channels: six floats in two channels are three frames but
  // report 6.
  EXPECT_EQ(h->samples, 6u);

  struct Bad {
    std::string bytes;
    std::string error;
  };
  const std::string good = make_wav({}, pcm16({1, 2}));
  // A RIFF/WAVE file whose only chunk is data, so the reader must notice that fmt never came.
  std::string no_fmt = "RIFF" + std::string("\x10\x00\x00\x00", 4) + "WAVEdata" + std::string("\x00\x00\x00\x00", 4);
  std::string adpcm = good;
  // In the 44-byte layout, offset 20 follows "RIFF", the size, "WAVE", "fmt " and the chunk size.
  // It is the low byte of the format tag, and 2 is a tag the reader does not take.
  adpcm[20] = 2;
  for (const Bad& b : {Bad{"", "Failed to read enough bytes."},
                       Bad{"garbage bytes", "Ill-formed WAVE file: no RIFF tag found"},
                       Bad{std::string("RIFF\x04\x00\x00\x00WAVX", 12), "Ill-formed WAVE file: no WAVE tag found"},
                       Bad{no_fmt, "Ill-formed WAVE file: missing fmt chunk"},
                       Bad{adpcm, "The wave format of the file is not supported."},
                       Bad{good.substr(0, 36), "Failed to read enough bytes."}}) {
    write_file(dir / "b.wav", b.bytes);
    auto r = read_wav_header(dir / "b.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
  auto missing = read_wav_header(dir / "missing.wav");
  ASSERT_FALSE(missing);
  // A missing file gives the bare system text, with no prefix.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv
