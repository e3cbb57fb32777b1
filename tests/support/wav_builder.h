/*
 * Builds RIFF/WAVE files as little-endian byte strings. make_wav writes the format chunk from a
 * WavLayout, in plain or extensible form, then an optional LIST chunk, then a data chunk around
 * sample bytes the caller has already encoded. pcm16, pcm24 and f32 turn sample vectors into those
 * bytes. No layout field is checked against another, so headers that disagree with the data can be
 * built.
 */
#pragma once
// WAV files built byte by byte for tests: any format chunk, extra chunks, any sample bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv::test {

inline void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct WavLayout {
  uint16_t tag = 1;  // 1 PCM, 3 float
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  bool extensible = false;  // WAVE_FORMAT_EXTENSIBLE with `tag` as its sub-format
  bool list_chunk = false;  // a LIST chunk before "data", as the ffmpeg program writes
};

inline std::string make_wav(const WavLayout& w, const std::string& data) {
  std::string fmt;
  // Bytes per frame, with the bits rounded up to whole bytes: 24-bit stereo gives 2 * 3 = 6, and
  // 12-bit mono gives 1 * 2 = 2.
  const uint16_t block = static_cast<uint16_t>(w.channels * ((w.bits + 7) / 8));
  put16(fmt, w.extensible ? 0xFFFE : w.tag);
  put16(fmt, w.channels);
  put32(fmt, w.rate);
  put32(fmt, w.rate * block);
  put16(fmt, block);
  put16(fmt, w.bits);
  if (w.extensible) {
    // The extension holds its own size (22), the valid bits, a zero channel mask and a 16-byte
    // sub-format. That sub-format starts with the two bytes of `tag`, and the fixed 14 bytes below
    // complete it.
    put16(fmt, 22);
    put16(fmt, w.bits);
    put32(fmt, 0);
    put16(fmt, w.tag);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVEfmt ";
  put32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt;
  if (w.list_chunk) {
    std::string info = "INFOISFT";
    // The 14 counts the text's 13 characters plus the terminating zero pushed after it.
    put32(info, 14);
    info += "Lavf59.27.100";
    info.push_back('\0');
    body += "LIST";
    put32(body, static_cast<uint32_t>(info.size()));
    body += info;
  }
  body += "data";
  put32(body, static_cast<uint32_t>(data.size()));
  body += data;
  std::string out = "RIFF";
  // The RIFF size covers everything after its own field, starting at "WAVE".
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

inline std::string pcm16(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) put16(s, static_cast<uint16_t>(v));
  return s;
}
// Keeps the low three bytes of each value, least significant first, and drops any bits above 24,
// so -1 gives FF FF FF.
inline std::string pcm24(const std::vector<int32_t>& samples) {
  std::string s;
  for (int32_t v : samples)
    for (int i = 0; i < 3; ++i) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
  return s;
}
inline std::string f32(const std::vector<float>& samples) {
  std::string s;
  for (float v : samples) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(s, bits);
  }
  return s;
}

}  // namespace qv::test
