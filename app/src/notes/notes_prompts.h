#pragma once
// What the notes send to the model: the transcript cut into parts, the system prompt and the
// instruction that heads the merge of partial notes.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Characters are code points, never bytes.
inline constexpr size_t kWholeTranscriptChars = 24000;
inline constexpr size_t kPartChars = 12000;

// One part, the whole transcript, up to 24000 characters. Longer ones are cut at blank lines
// ("\n\n") and the pieces packed into parts of about 12000 characters; a piece is never cut, and
// a transcript without a blank line stays whole. Never empty.
std::vector<std::string> chunk_transcript(const std::string& transcript);

// Chosen by exact comparison with "en" and "es"; every other value gets the text that asks the
// model to write in the transcript's own language.
std::string_view notes_system_prompt(std::string_view language);
std::string_view merge_instruction(std::string_view language);

}  // namespace qv
