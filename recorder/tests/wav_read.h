#pragma once
// Reading back the WAV files the recorder writes, for checks on header and samples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace qv::test {

struct WavFile {
  bool valid = false;
  uint32_t riff_size = 0, data_size = 0, sample_rate = 0, byte_rate = 0;
  uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  std::vector<int16_t> samples;  // interleaved

  std::vector<int16_t> channel(int c) const {
    std::vector<int16_t> out;
    for (size_t i = static_cast<size_t>(c); i < samples.size(); i += channels) out.push_back(samples[i]);
    return out;
  }
};

inline uint32_t le32(const std::string& s, size_t o) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[o + i]);
  return v;
}
inline uint16_t le16(const std::string& s, size_t o) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[o]) | (static_cast<unsigned char>(s[o + 1]) << 8));
}

// valid: the 44-byte header is well formed and its sizes match the file.
inline WavFile parse_wav(const std::string& f) {
  WavFile w;
  if (f.size() < 44 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 8, "WAVEfmt ") != 0 ||
      f.compare(36, 4, "data") != 0)
    return w;
  w.riff_size = le32(f, 4);
  w.format = le16(f, 20);
  w.channels = le16(f, 22);
  w.sample_rate = le32(f, 24);
  w.byte_rate = le32(f, 28);
  w.block_align = le16(f, 32);
  w.bits = le16(f, 34);
  w.data_size = le32(f, 40);
  for (size_t o = 44; o + 1 < 44 + static_cast<size_t>(w.data_size) && o + 1 < f.size(); o += 2)
    w.samples.push_back(static_cast<int16_t>(le16(f, o)));
  w.valid = le32(f, 16) == 16 && w.format == 1 && w.bits == 16 && w.riff_size == 36 + w.data_size &&
            f.size() == 44 + static_cast<size_t>(w.data_size) && w.channels >= 1 &&
            w.block_align == 2 * w.channels && w.byte_rate == w.sample_rate * w.block_align &&
            w.data_size % w.block_align == 0;
  return w;
}

// Frequency from rising zero crossings.
inline double tone_frequency(const std::vector<int16_t>& s, double rate) {
  int first = -1, last = -1, crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / (last - first);
}

inline double peak_of(const std::vector<int16_t>& s) {
  int p = 0;
  for (int16_t x : s) p = std::max(p, std::abs(static_cast<int>(x)));
  return p / 32767.0;
}

// `samples` of a sine of `freq` Hz at `rate`, `amplitude` in 16-bit steps, from phase 0.
inline std::vector<int16_t> sine16(double freq, double rate, double amplitude, std::size_t samples) {
  std::vector<int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = static_cast<int16_t>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return out;
}

// How a recording holds a known sound, whatever the timing: both with their zero samples taken
// out (the silence a player's underrun or the mixer puts in for a late source is exactly zero, and
// a sound's own zeros stay zeros through the audio server), then compared sample for sample within
// `tolerance`. A correct capture holds the sound, or the start of it, and nothing else; a dropped,
// repeated or reordered piece, another rate, another source or silence ends the run early.
struct Heard {
  std::size_t matched = 0;  // non-zero samples of the sound found in order from its start
  std::size_t sound = 0;    // non-zero samples of the sound
  std::size_t stray = 0;    // non-zero samples of the recording after the run ends
  std::size_t stray_at = 0;  // where in the recording the run ends
};

inline Heard heard_in_order(const std::vector<int16_t>& sound, const std::vector<int16_t>& recording,
                            int tolerance = 2) {
  Heard h;
  std::size_t at = 0;
  bool broken = false;
  for (int16_t s : sound) {
    if (s == 0) continue;
    ++h.sound;
    if (broken) continue;
    while (at < recording.size() && recording[at] == 0) ++at;
    if (at == recording.size()) continue;
    if (std::abs(recording[at] - s) > tolerance) {
      broken = true;
      continue;
    }
    ++h.matched;
    ++at;
  }
  h.stray_at = at;
  h.stray = static_cast<std::size_t>(std::count_if(recording.begin() + static_cast<std::ptrdiff_t>(at), recording.end(),
                                                   [](int16_t x) { return x != 0; }));
  return h;
}

inline std::ostream& operator<<(std::ostream& o, const Heard& h) {
  return o << h.matched << " of the sound's " << h.sound << " samples heard in order, then " << h.stray
           << " other samples from sample " << h.stray_at << " of the recording on";
}

}  // namespace qv::test
