// System-audio packets to mono chunks, and the failure texts, without a sound server.
#include <gtest/gtest.h>

#include <cstdint>

#include "loopback.h"

namespace qv::recorder {
namespace {

TEST(PacketToMono, FollowsTheSampleTypeAndChannels) {
  // Silent packets are zeros of the packet's length; the data are not read.
  EXPECT_EQ(packet_to_mono({PacketSample::f32, 2}, nullptr, 480, true), std::vector<float>(480, 0.0f));

  const float stereo[] = {0.5f, -0.5f, 1.0f, 0.5f};
  // The count is in frames: 2 stereo frames average to (0.5 + -0.5) / 2 = 0 and (1.0 + 0.5) / 2 =
  // 0.75.
  EXPECT_EQ(packet_to_mono({PacketSample::f32, 2}, stereo, 2, false), (std::vector<float>{0.0f, 0.75f}));

  const int16_t mono[] = {32767, -32768, 0};
  // 16-bit samples are divided by 32767, so 32767 gives exactly 1.0 and -32768 gives -32768 /
  // 32767, about -1.0000305, slightly below -1.
  auto m = packet_to_mono({PacketSample::i16, 1}, mono, 3, false);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], 1.0f);
  EXPECT_FLOAT_EQ(m[1], -1.0000305f);
  EXPECT_EQ(m[2], 0.0f);

  const unsigned char s24[] = {1, 2, 3, 4, 5, 6};
  // An unsupported sample type gives an empty chunk, whatever the data.
  EXPECT_TRUE(packet_to_mono({PacketSample::unsupported, 1}, s24, 2, false).empty());

  // 0 channels are averaged as one.
  EXPECT_EQ(packet_to_mono({PacketSample::f32, 0}, stereo, 4, false), (std::vector<float>{0.5f, -0.5f, 1.0f, 0.5f}));
}

TEST(PacketToMono, ServerFormatsMapToSampleTypes) {
  // Only native-endian float and 16-bit integer are converted; 24-bit and 32-bit integer packets
  // are unsupported.
  EXPECT_EQ(packet_sample_of(PA_SAMPLE_FLOAT32NE), PacketSample::f32);
  EXPECT_EQ(packet_sample_of(PA_SAMPLE_S16NE), PacketSample::i16);
  EXPECT_EQ(packet_sample_of(PA_SAMPLE_S24LE), PacketSample::unsupported);
  EXPECT_EQ(packet_sample_of(PA_SAMPLE_S32NE), PacketSample::unsupported);
}

TEST(CaptureErrorText, MessageWithoutTrailingSpaceThenTheCode) {
  // The code is printed as 0x and eight uppercase hex digits in parentheses after the message,
  // with trailing whitespace, including CR, LF, tab, VT and FF, trimmed.
  EXPECT_EQ(capture_error_text(6, "Connection refused"), "Connection refused (0x00000006)");
  EXPECT_EQ(capture_error_text(0x88890004u, "Element not found.\r\n\t \v\f"), "Element not found. (0x88890004)");
  // An empty or all-whitespace message leaves just the hex code, without parentheses.
  EXPECT_EQ(capture_error_text(0x8000FFFFu, ""), "0x8000FFFF");
  EXPECT_EQ(capture_error_text(12, " \r\n"), "0x0000000C");
  EXPECT_EQ(capture_error_text(0, "OK"), "OK (0x00000000)");
  EXPECT_EQ(capture_error_text(0, ""), "0x00000000");
  // Only the end is trimmed; leading spaces stay.
  EXPECT_EQ(capture_error_text(5, "  leading stays"), "  leading stays (0x00000005)");
}

}  // namespace
}  // namespace qv::recorder
