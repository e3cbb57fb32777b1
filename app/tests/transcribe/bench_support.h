#pragma once
// What the transcription benchmarks share: a meeting's lines, whisper-cli's output file made of
// them, a folder for their files, and the peak resident size of this process.
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/peak_memory.h"
#include "tests/support/test_support.h"

namespace qv::test {

// Mostly English with some Spanish, a few noise lines, as a meeting's segments read.
inline const std::vector<std::string> kMeetingLines = {
    " So the first thing we need to look at is the budget for next quarter.",
    " Yeah, I think that makes sense, but let's check with the finance team first.",
    " Okay.",
    " [BLANK_AUDIO]",
    " ¿Podemos revisar el calendario de la próxima reunión?",
    " Sí, claro, lo revisamos mañana por la mañana.",
    " I'll send the notes to everyone after the call, including the action items.",
    " Thank you.",
    " The deployment went out on Tuesday and we haven't seen any regressions so far.",
    " Perfecto, entonces seguimos con el plan que acordamos.",
    " (keyboard clicking)",
    " Can you share your screen? I can't see the slides yet.",
};

// whisper-cli's JSON output of `segments` segments, tab-indented as it writes it (about 270
// bytes a segment).
inline std::string whisper_json(size_t segments) {
  std::string s = "{\n\t\"systeminfo\": \"AVX = 1 | AVX2 = 1\",\n\t\"model\": {\n\t\t\"type\": \"small\"\n\t},\n";
  s += "\t\"result\": {\n\t\t\"language\": \"en\"\n\t},\n\t\"transcription\": [\n";
  for (size_t i = 0; i < segments; ++i) {
    const uint64_t from = i * 3000, to = from + 2500;
    s += "\t\t{\n\t\t\t\"timestamps\": {\n\t\t\t\t\"from\": \"00:00:00,000\",\n\t\t\t\t\"to\": \"00:00:02,500\"\n\t\t\t},\n";
    s += "\t\t\t\"offsets\": {\n\t\t\t\t\"from\": " + std::to_string(from) + ",\n\t\t\t\t\"to\": " + std::to_string(to) +
         "\n\t\t\t},\n";
    s += "\t\t\t\"text\": \"" + kMeetingLines[i % kMeetingLines.size()] + "\"\n\t\t}";
    s += i + 1 < segments ? ",\n" : "\n";
  }
  s += "\t]\n}\n";
  return s;
}

// A folder for a benchmark program's files, removed when it ends.
inline const TempDir& bench_dir() {
  static TempDir d;
  return d;
}

}  // namespace qv::test
