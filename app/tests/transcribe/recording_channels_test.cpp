/*
 * Builds WAV inputs in a temporary folder with the shared WAV builder, runs the channel functions
 * on them and compares whole output files byte for byte with WAVs built the same way.
 * extract_channel either returns the peak magnitude it saw or an error text, and the table tests
 * pin down both the exact messages and what is left at the output path after each failure.
 * mean_abs_sample never fails: unreadable or unsupported input reads as level 0. keep_louder_stem
 * is checked only for the order it leaves two stems in.
 */
#include "transcribe/recording_channels.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/support/test_support.h"
#include "tests/support/wav_builder.h"

namespace qv {
namespace {

using namespace qv::test;

// Fields not set here keep their WavLayout defaults; the float case sets the format tag itself
// afterwards.
WavLayout layout(uint16_t channels, uint32_t rate = 16000, uint16_t bits = 16) {
  WavLayout w;
  w.channels = channels;
  w.rate = rate;
  w.bits = bits;
  return w;
}

// The expected result of extracting any channel: a one-channel 16-bit WAV at the input's rate, so
// a single string comparison checks header and samples together.
std::string mono(const std::vector<int16_t>& samples, uint32_t rate = 16000) {
  return make_wav(layout(1, rate), pcm16(samples));
}

TEST(RecordingChannels, SplitsStereoAndCopiesMono) {
  TempDir dir;
  // The left peak is expected as 32767 even though -32768 is present, so the reported magnitude is
  // capped at 32767 rather than 32768; the right peak, 9, comes from -9.
  const std::vector<int16_t> left = {1, -2, 300, -32768, 7}, right = {5, 6, -7, 8, -9};
  std::vector<int16_t> frames;
  // Interleaves left and right into frames, the sample order of a stereo data chunk.
  for (size_t i = 0; i < left.size(); ++i) frames.insert(frames.end(), {left[i], right[i]});
  write_file(dir / "in.wav", make_wav(layout(2, 44100), pcm16(frames)));

  EXPECT_EQ(open_recording(dir / "in.wav"), 2);
  EXPECT_EQ(extract_channel(dir / "in.wav", dir / "l.wav", 0), 32767);
  EXPECT_EQ(read_file(dir / "l.wav"), mono(left, 44100));
  EXPECT_EQ(extract_channel(dir / "in.wav", dir / "r.wav", 1), 9);
  EXPECT_EQ(read_file(dir / "r.wav"), mono(right, 44100));

  write_file(dir / "mono.wav", mono(left));
  EXPECT_EQ(open_recording(dir / "mono.wav"), 1);
  // Channel 1 of a one-channel file is still accepted, and the result is a byte-identical copy of
  // the input.
  EXPECT_EQ(extract_channel(dir / "mono.wav", dir / "copy.wav", 1), 32767);
  EXPECT_EQ(read_file(dir / "copy.wav"), read_file(dir / "mono.wav"));

  // More samples than one block, so the frame position carries across blocks.
  std::vector<int16_t> long_left(100003), long_frames;
  for (size_t i = 0; i < long_left.size(); ++i) {
    long_left[i] = static_cast<int16_t>(i * 7);
    // The right channel is a constant -1, so any sample taken from the wrong frame position would
    // show up as a -1 in the left output.
    long_frames.insert(long_frames.end(), {long_left[i], static_cast<int16_t>(-1)});
  }
  write_file(dir / "long.wav", make_wav(layout(2), pcm16(long_frames)));
  ASSERT_TRUE(extract_channel(dir / "long.wav", dir / "long_l.wav", 0));
  EXPECT_EQ(read_file(dir / "long_l.wav"), mono(long_left));
}

// Each case writes a one-channel input, extracts channel 0 and checks the returned peak and the
// output bytes.
TEST(RecordingChannels, PeakTable) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string in;
    uint16_t peak;
    std::string out;
  } cases[] = {
      {"-32768", mono({-32768, 5}), 32767, mono({-32768, 5})},
      {"largest of mixed signs", mono({-5, 1000, -999}), 1000, mono({-5, 1000, -999})},
      {"no samples", mono({}), 0, mono({})},
      {"8-bit, not scaled", make_wav(layout(1, 16000, 8), std::string("\x00\x80\xFF\x7F", 4)), 128,
       mono({-128, 0, 127, -1})},
      {"rate 0", mono({3}, 0), 3, mono({3}, 0)},
  };
  for (const auto& c : cases) {
    write_file(dir / "in.wav", c.in);
    EXPECT_EQ(extract_channel(dir / "in.wav", dir / "out.wav", 0), c.peak) << c.name;
    EXPECT_EQ(read_file(dir / "out.wav"), c.out) << c.name;
  }
  // After the loop out.wav holds the last case, one 16-bit sample at rate 0: a 44-byte header plus
  // 2 bytes.
  EXPECT_EQ(read_file(dir / "out.wav").size(), 44u + 2u);
  write_file(dir / "in.wav", mono({}));
  ASSERT_TRUE(extract_channel(dir / "in.wav", dir / "empty.wav", 0));
  const std::string empty = read_file(dir / "empty.wav");
  ASSERT_EQ(empty.size(), 44u);
  // The RIFF size at offset 4 counts everything after its own 8 bytes: 44 - 8 for a file with no
  // samples; the data length at offset 40 is zero.
  EXPECT_EQ(empty.substr(4, 4), std::string("\x24\x00\x00\x00", 4));  // 36
  EXPECT_EQ(empty.substr(40, 4), std::string(4, '\0'));
}

TEST(RecordingChannels, ErrorTable) {
  TempDir dir;
  std::string stereo_odd = make_wav(layout(2), pcm16({1, 2, 3}));
  WavLayout w24 = layout(1, 16000, 24);
  WavLayout wf = layout(1, 16000, 32);
  wf.tag = 3;
  // Twice a block of samples announced, half of them there: the first blocks are written before
  // the end shows, and the output must still end up without samples.
  std::string cut = mono(std::vector<int16_t>(70000, 9));
  // Samples are 2 bytes each, so dropping 70000 bytes leaves 35000 of the 70000 announced samples.
  cut.resize(cut.size() - 70000);
  // A header announcing 4 GiB over 1 KiB of samples.
  std::string huge = mono(std::vector<int16_t>(512, 1));
  // Offset 40 is the data chunk's length field in the 44-byte header this builder writes.
  huge.replace(40, 4, std::string("\xFE\xFF\xFF\xFF", 4));

  struct Case {
    const char* name;
    std::string in;
    std::string error;
    bool output_finished;  // a WAV without samples at the output
  } cases[] = {
      {"odd samples in stereo", stereo_odd,
       "Couldn't read the recording: Ill-formed WAVE file: data chunk length is not a multiple of sample size", false},
      {"24-bit", make_wav(w24, pcm24({1, 2})), "The sample has more bits than the destination type.", true},
      {"float", make_wav(wf, f32({0.5f})), "The sample format differs from the destination format.", true},
      {"data cut short", cut, "Failed to read enough bytes.", true},
      {"4 GiB announced", huge, "Failed to read enough bytes.", true},
      {"not a WAV", "hello there", "Couldn't read the recording: Ill-formed WAVE file: no RIFF tag found", false},
  };
  // ru_maxrss is in kilobytes here, so the check after the loop allows at most 64 MiB of growth
  // over all cases.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const auto& c : cases) {
    write_file(dir / "in.wav", c.in);
    // Cleared before each case so a file from the previous case cannot satisfy the exists or
    // content check.
    std::filesystem::remove(dir / "out.wav");
    auto r = extract_channel(dir / "in.wav", dir / "out.wav", 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // Failures found while reading samples still leave a closed WAV with no samples, while
    // failures in the header leave no output file at all.
    if (c.output_finished) {
      EXPECT_EQ(read_file(dir / "out.wav"), mono({})) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "out.wav")) << c.name;
    }
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB: a buffer was sized from the header";

  auto missing = extract_channel(dir / "missing.wav", dir / "out.wav", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Couldn't read the recording: No such file or directory (os error 2)");
  // open_recording fails on a missing file with exactly the same text, so both report the failure
  // to open the input the same way.
  EXPECT_EQ(open_recording(dir / "missing.wav").error(), missing.error());
}

TEST(RecordingChannels, OutputNeverFollowsASymlinkAndCanBeExclusive) {
  TempDir dir;
  write_file(dir / "in.wav", mono({1, 2}));
  write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "out.wav");
  // The output name is a symlink to victim, and opening it is expected to fail with ELOOP instead
  // of writing through the link.
  auto planted = extract_channel(dir / "in.wav", dir / "out.wav", 0);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(dir / "victim"), "keep");

  // With exclusive set, an existing regular file at the output path is refused with EEXIST and
  // left unchanged.
  auto taken = extract_channel(dir / "in.wav", dir / "victim", 0, /*exclusive=*/true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir / "victim"), "keep");

  EXPECT_EQ(extract_channel(dir / "in.wav", dir / "fresh.wav", 0, true), 2);
  EXPECT_EQ(read_file(dir / "fresh.wav"), mono({1, 2}));
}

// Means are integer averages over every sample of every channel: 1+4+2+0 = 7 over 4 samples
// truncates to 1, and 8-bit bytes 0x00 and 0x80 give 128 and 0, so 64.
TEST(RecordingChannels, MeanAbsSample) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string in;
    uint32_t mean;
  } cases[] = {
      {"-32768 counts 32768", mono({-32768, 0}), 16384},
      {"every channel, truncated", make_wav(layout(2), pcm16({1, -4, 2, 0})), 1},
      {"8-bit", make_wav(layout(1, 16000, 8), std::string("\x00\x80", 2)), 64},
      {"empty", mono({}), 0},
      {"24-bit", make_wav(layout(1, 16000, 24), pcm24({100000})), 0},
      {"not a WAV", "nothing", 0},
  };
  for (const auto& c : cases) {
    write_file(dir / "in.wav", c.in);
    EXPECT_EQ(mean_abs_sample(dir / "in.wav"), c.mean) << c.name;
  }
  EXPECT_EQ(mean_abs_sample(dir / "missing.wav"), 0u);
}

TEST(RecordingChannels, KeepLouderStem) {
  // With equal levels the order is left as it was; with the second louder the two stems swap, so
  // the louder one ends up at index 0.
  std::array<ChannelStem, 2> equal = {ChannelStem{"m.wav", "mic", 120}, ChannelStem{"s.wav", "system", 120}};
  keep_louder_stem(equal);
  EXPECT_EQ(equal[0].label, "mic");
  std::vector<ChannelStem> louder = {{"m.wav", "mic", 90}, {"s.wav", "system", 400}};
  keep_louder_stem(louder);
  EXPECT_EQ(louder[0].label, "system");
  EXPECT_EQ(louder[1].path, "m.wav");
}

}  // namespace
}  // namespace qv
