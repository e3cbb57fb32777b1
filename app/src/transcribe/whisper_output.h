#pragma once
// How the JSON output file of whisper-cli becomes segments and a language, and the text rules
// that clean segment texts: trimming, normalizing and the noise filter that drops the sound
// descriptions and stock phrases speech-to-text models write for silence, music and noise.
// Pure functions: none of them fails or throws; what does not fit is skipped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/meetings.h"

namespace qv {

// What a whisper-cli output file says: its segments (speaker "") and its detected language.
struct WhisperOutput {
  std::vector<Segment> segments;
  std::optional<std::string> language;
};

// The text of an output file read as whisper_segments and whisper_language read its value, with
// two mends first: invalid UTF-8 becomes U+FFFD (the model can split a character between tokens),
// and a raw control character inside a string becomes a blank (whisper-cli escapes only the
// quote and the backslash). The value is never held whole: memory follows the segments kept, not
// the file. Nothing when the text is broken in any other way, a control character outside a
// string included.
std::optional<WhisperOutput> parse_whisper_output(std::string text);

// The segments of a whisper-cli output value: every usable element of its "transcription"
// array, in order; an empty list when the root is not an object holding that array.
std::vector<Segment> whisper_segments(const Json& output);

// One element of "transcription" as a segment (speaker ""), or nothing when it lacks a
// non-blank "text", an "offsets" object, an unsigned integer "from" or any "to" at all. A "to"
// that is not an unsigned integer gives an end equal to the start.
std::optional<Segment> segment_from_whisper_item(const Json& item);

// The detected language: "/result/language" when that path exists, else the root "language";
// trimmed and ASCII-lower-cased, kept only when it is 2 to 8 ASCII letters and not "auto".
std::optional<std::string> whisper_language(const Json& output);

// White space trimmed, every leading '>' removed, trimmed again: "  >> Hello " gives "Hello".
std::string trim_text(std::string_view text);

// The comparable form of a text: the accented Latin-1 letters folded to their plain letter,
// other letters and numbers in full lower case, everything else but white space dropped, and
// the words joined by single spaces. "¿Qué PASÓ?" gives "que paso".
std::string normalize_text(std::string_view text);

// normalize_text without its ASCII shortcut: every code point through the general rule. The
// test that holds the shortcut to the same output, and the benchmark, compare the two.
std::string normalize_text_general(std::string_view text);

// True for what the models write instead of speech: a short bracketed description such as
// "[Music]", an empty normalized text, "speaking ..."/"hablando ...", or a stock phrase.
bool is_noise_text(std::string_view text);

// The segments whose text is not noise, in order.
std::vector<Segment> drop_noise_segments(std::vector<Segment> segments);

}  // namespace qv
