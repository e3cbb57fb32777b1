/*
 * Splits a transcript into parts the model can read whole, and picks the notes system prompt and
 * the merge instruction for a transcript's language code. A transcript of at most
 * kWholeTranscriptChars code points stays one part. A longer one is cut at blank lines ("\n\n")
 * into parts of about kPartChars code points each, keeping the separators between the paragraphs
 * it joins. "en" and "es" get their own texts. Any other code, the empty one included, gets an
 * English text that tells the model to write in the transcript's language.
 */
#include "notes/notes_prompts.h"

#include <string>

namespace qv {
namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For valid UTF-8 this is the
// code point count: "é" is 0xC3 0xA9 and counts as 1.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Shared by the English prompt and the one for any other language: its sections, the rule of
// faithfulness and the start of the speaker line.
constexpr std::string_view kEnglishSections =
    "## Summary (3-5 sentences)\n"
    "## Action items (owner + task, \"Owner: \u2014\" if unknown)\n"
    "## Decisions\n"
    "## Open questions\n"
    "Be faithful to the transcript. Do not invent names, dates, or numbers.\n"
    "Lines marked [mic] are whoever spoke into this computer's microphone. Lines marked [system] are audio "
    "playing on this PC, typically the other people on the call. Lines marked [speaker 1], [speaker 2] are "
    "distinct people on a mixed track. Keep those speakers distinct";

// Ends the shared speaker sentence with " when attributing tasks and decisions."; kEnglishSections
// stops mid-sentence so that each prompt can close it in its own way.
const std::string kSystemEn =
    std::string("You are a precise meeting-notes assistant. Given a raw transcript, output:\n")
        .append(kEnglishSections)
        .append(" when attributing tasks and decisions.\n"
                "Respond entirely in English, the language that was spoken and transcribed.");

// Written out whole in Spanish rather than built on the shared English sections.
constexpr std::string_view kSystemEs =
    "Eres un asistente preciso de notas de reuni\u00f3n. A partir de una transcripci\u00f3n literal, escribe:\n"
    "## Resumen (3-5 frases)\n"
    "## Tareas (responsable + tarea, \"Responsable: \u2014\" si no se conoce)\n"
    "## Decisiones\n"
    "## Preguntas abiertas\n"
    "S\u00e9 fiel a la transcripci\u00f3n. No inventes nombres, fechas ni cifras.\n"
    "Las l\u00edneas marcadas [mic] son quien habla por el micr\u00f3fono de este equipo. Las marcadas [system] "
    "son el audio que sonaba en el PC, normalmente la otra parte de la llamada. Las marcadas [speaker 1], "
    "[speaker 2] son personas distintas en una pista mezclada. Distingue a esos hablantes al atribuir tareas "
    "y decisiones.\n"
    "Responde \u00edntegramente en espa\u00f1ol, el idioma en que se habl\u00f3 y se transcribi\u00f3.";

// Closes the shared speaker sentence with a bare "."; the headings stay in English, but the model
// is told to translate them.
const std::string kSystemOther =
    std::string("You are a precise meeting-notes assistant. Given a raw transcript, output these sections, with "
                "every heading translated into the transcript's language:\n")
        .append(kEnglishSections)
        .append(".\n"
                "Write the entire note, including headings, in the same language as the transcript. Do not switch "
                "to the app's interface language.");

constexpr std::string_view kMergeEn =
    "Merge these partial meeting notes into one note with the same sections. Write in English, the language of "
    "the transcript. Do not add facts that are not in the partial notes.";

constexpr std::string_view kMergeEs =
    "Une estas notas parciales en una sola nota con las mismas secciones. Escribe en espa\u00f1ol, el idioma de "
    "la transcripci\u00f3n. No a\u00f1adas hechos que no est\u00e9n en las notas parciales.";

constexpr std::string_view kMergeOther =
    "Merge these partial meeting notes into one note with the same sections. Write in the same language as the "
    "partial notes. Do not add facts that are not in the partial notes.";

}  // namespace

std::vector<std::string> chunk_transcript(const std::string& transcript) {
  if (code_points(transcript) <= kWholeTranscriptChars) return {transcript};
  std::vector<std::string> parts;
  std::string current;
  size_t current_chars = 0;
  const std::string_view text = transcript;
  for (size_t start = 0;;) {
    const size_t end = text.find("\n\n", start);
    // With no further "\n\n", the piece is the rest of the text.
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t piece_chars = code_points(piece);
    // The "\n\n" about to be joined is not counted, so a part may reach 12002 characters.
    if (current_chars + piece_chars <= kPartChars) {
      // The separator goes only between pieces, so a part never starts with "\n\n". A run of four
      // newlines gives an empty piece, which keeps that blank run in the part.
      if (!current.empty()) {
        current += "\n\n";
        current_chars += 2;
      }
    } else if (!current.empty()) {
      parts.push_back(std::move(current));
      current.clear();
      current_chars = 0;
    }
    current += piece;
    current_chars += piece_chars;
    if (end == std::string_view::npos) break;
    // Skips the two separator bytes. With "a\n\n\nb" the next piece is "\nb".
    start = end + 2;
  }
  // A transcript ending in "\n\n" leaves an empty last piece. When the part before it has just
  // been stored, current stays empty and no empty part is added.
  if (!current.empty()) parts.push_back(std::move(current));
  if (parts.empty()) return {transcript};
  return parts;
}

// The code is compared exactly, case included: "EN" or "en-US" get kSystemOther.
std::string_view notes_system_prompt(std::string_view language) {
  if (language == "en") return kSystemEn;
  if (language == "es") return kSystemEs;
  return kSystemOther;
}

// Uses the same three cases as notes_system_prompt, so the merge is written in the same language
// as its partial notes.
std::string_view merge_instruction(std::string_view language) {
  if (language == "en") return kMergeEn;
  if (language == "es") return kMergeEs;
  return kMergeOther;
}

}  // namespace qv
