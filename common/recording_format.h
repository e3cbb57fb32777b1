#pragma once
// The one format of every recording this system writes and reads back (recorder, import,
// transcription): 16-bit PCM at 16000 Hz, one channel, or two with the microphone on the left.
#include <cstdint>

namespace qv {

inline constexpr uint32_t kRecordingSampleRate = 16000;
inline constexpr uint16_t kRecordingBitsPerSample = 16;
inline constexpr uint16_t kRecordingBytesPerSample = kRecordingBitsPerSample / 8;
// The canonical header: RIFF, fmt (16 bytes), data.
inline constexpr uint64_t kWavHeaderBytes = 44;

}  // namespace qv
