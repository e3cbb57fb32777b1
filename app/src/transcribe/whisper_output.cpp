#include "transcribe/whisper_output.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "common/unicode.h"

namespace qv {
namespace {

// The accented Latin-1 letters that fold to a plain letter, by code point from U+00C0 to
// U+00FF; 0 where a letter takes the general rule instead (å, æ, ð, ø, ý, þ, ÿ, ß, ...).
constexpr std::array<char, 64> kLatin1Fold = {
    'a', 'a', 'a', 'a', 'a', 0,   0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // C0-CF
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,   0,   'u', 'u', 'u', 'u', 0,   0,   0,    // D0-DF
    'a', 'a', 'a', 'a', 'a', 0,   0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // E0-EF
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,   0,   'u', 'u', 'u', 'u', 0,   0,   0,    // F0-FF
};

constexpr std::array<std::string_view, 23> kNoisePhrases = {
    "call",      "beep",     "music",      "cough",       "noise",          "laughs",
    "static",    "silence",  "ringing",    "playback",    "applause",       "laughter",
    "coughing",  "signaling", "inaudible", "subscribe",   "unintelligible", "thank you",
    "blank audio", "call playback", "please subscribe", "thanks for watching",
    "thank you for watching",
};

// Builds a normalized text: words separated by exactly one space, none at either end.
struct Normalizer {
  std::string out;
  bool space_due = false;

  void space() { space_due = !out.empty(); }
  void word_char(char c) {
    if (space_due) out.push_back(' ');
    space_due = false;
    out.push_back(c);
  }
  void code_point(char32_t c) {
    if (c >= 0xC0 && c <= 0xFF && kLatin1Fold[c - 0xC0] != 0) {
      word_char(kLatin1Fold[c - 0xC0]);
    } else if (is_unicode_space(c)) {
      space();
    } else if (is_alphabetic(c) || is_numeric(c)) {
      if (space_due) out.push_back(' ');
      space_due = false;
      append_lower(out, c);
    }
    // Anything else (punctuation, symbols, controls, '_', combining marks) is dropped.
  }
};

std::string normalize(std::string_view text, bool ascii_path) {
  Normalizer n;
  n.out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (ascii_path && b < 0x80) {
      // The general rule restricted to ASCII: letters and digits are the only Alphabetic and
      // Numeric characters there, and tab to carriage return and space the only White_Space.
      ++i;
      if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
        n.word_char(static_cast<char>(b));
      } else if (b >= 'A' && b <= 'Z') {
        n.word_char(static_cast<char>(b - 'A' + 'a'));
      } else if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        n.space();
      }
      continue;
    }
    char32_t c;
    const size_t len = decode_utf8(text, i, c);
    if (len == 0) {  // an invalid byte reads as U+FFFD, a symbol: dropped
      ++i;
      continue;
    }
    i += len;
    n.code_point(c);
  }
  return std::move(n.out);
}

bool is_unsigned_integer(const Json& v) { return v.is_number_unsigned(); }

// A control character that the model wrote stands raw in its string, which JSON forbids; as a
// blank it costs at most a word boundary, and the noise rules judge what is left. Outside the
// strings nothing changes: a control character there is a broken file.
void blank_raw_controls(std::string& text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      in_string = c == '"';
    } else if (c == '\\') {
      ++i;  // whatever is escaped stays as written
    } else if (c == '"') {
      in_string = false;
    } else if (c < 0x20) {
      text[i] = ' ';
    }
  }
}

// nlohmann's SAX interface over an output file. Of the root object only "transcription",
// "result" and "language" are read; each element of "transcription" is built alone ("text", and
// "offsets" with its "from" and "to"), made a segment by segment_from_whisper_item and dropped;
// the two language entries go into a small value for whisper_language. Everything else is
// skipped by counting its depth, so neither a huge file nor a deep one is ever held. A later
// duplicate key replaces an earlier one, as it does in a parsed value.
class OutputReader {
 public:
  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(v); }
  bool string(Json::string_t& v) { return scalar(std::move(v)); }
  bool binary(Json::binary_t&) { return scalar(nullptr); }  // never in JSON text
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  WhisperOutput finish() && { return {std::move(segments_), whisper_language(languages_)}; }

 private:
  // The containers read into.
  enum class Place { top, result, transcription, item, offsets };
  struct Open {
    Place place;
    Json* node;  // where its kept children go
  };
  // Where the value starting now is kept (nullptr: nowhere) and, for a container, whether its
  // children are read.
  struct Target {
    Json* slot = nullptr;
    std::optional<Place> into;
  };

  Target target(const Json& value) {
    if (open_.empty()) return {nullptr, value.is_object() ? std::optional(Place::top) : std::nullopt};
    const Open& parent = open_.back();
    switch (parent.place) {
      case Place::top:
        if (key_ == "transcription") {
          segments_.clear();
          return {nullptr, value.is_array() ? std::optional(Place::transcription) : std::nullopt};
        }
        if (key_ == "result") {
          // Only an object holds the path /result/language.
          languages_.erase("result");
          if (!value.is_object()) return {};
          return {&languages_["result"], Place::result};
        }
        if (key_ == "language") return {&languages_["language"], std::nullopt};
        return {};
      case Place::result:
        if (key_ == "language") return {&(*parent.node)["language"], std::nullopt};
        return {};
      case Place::transcription:
        if (!value.is_object()) return {};
        return {&item_, Place::item};
      case Place::item:
        if (key_ == "text") return {&item_["text"], std::nullopt};
        if (key_ == "offsets") {
          return {&item_["offsets"], value.is_object() ? std::optional(Place::offsets) : std::nullopt};
        }
        return {};
      case Place::offsets:
        if (key_ == "from" || key_ == "to") return {&(*parent.node)[key_], std::nullopt};
        return {};
    }
    return {};
  }

  bool scalar(Json value) {
    if (skipped_ > 0) return true;
    if (Target t = target(value); t.slot) *t.slot = std::move(value);
    return true;
  }

  // `empty` is an empty object or array. A kept container whose children are not read stays
  // empty, which is all that the rules ask of it (its type).
  bool open(Json empty) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    Target t = target(empty);
    if (t.slot) *t.slot = std::move(empty);
    if (t.into) {
      open_.push_back({*t.into, t.slot});
    } else {
      ++skipped_;
    }
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    if (open_.back().place == Place::item) {
      if (auto segment = segment_from_whisper_item(item_)) segments_.push_back(std::move(*segment));
      item_ = nullptr;
    }
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;  // never deeper than the five places
  size_t skipped_ = 0;      // depth inside a container that is not read
  std::string key_;         // the key of the value that starts next, in the innermost object
  Json item_;
  Json languages_ = Json::object();
  std::vector<Segment> segments_;
};

}  // namespace

std::optional<WhisperOutput> parse_whisper_output(std::string text) {
  if (!is_valid_utf8(text)) text = to_valid_utf8(text);
  blank_raw_controls(text);
  OutputReader reader;
  try {
    if (!Json::sax_parse(text, &reader)) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::move(reader).finish();
}

std::optional<Segment> segment_from_whisper_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto text = item.find("text");
  if (text == item.end() || !text->is_string()) return std::nullopt;
  std::string trimmed = trim_text(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  const auto offsets = item.find("offsets");
  if (offsets == item.end() || !offsets->is_object()) return std::nullopt;
  const auto from = offsets->find("from");
  if (from == offsets->end() || !is_unsigned_integer(*from)) return std::nullopt;
  const auto to = offsets->find("to");
  if (to == offsets->end()) return std::nullopt;
  Segment s;
  s.start_ms = from->get<uint64_t>();
  // An end before the start is kept as it is.
  s.end_ms = is_unsigned_integer(*to) ? to->get<uint64_t>() : s.start_ms;
  s.text = std::move(trimmed);
  return s;
}

std::vector<Segment> whisper_segments(const Json& output) {
  std::vector<Segment> out;
  if (!output.is_object()) return out;
  const auto items = output.find("transcription");
  if (items == output.end() || !items->is_array()) return out;
  for (const Json& item : *items)
    if (auto s = segment_from_whisper_item(item)) out.push_back(std::move(*s));
  return out;
}

std::optional<std::string> whisper_language(const Json& output) {
  // The path /result/language, walked by hand: when it exists the root key is not consulted,
  // whatever it holds.
  const Json* value = nullptr;
  bool found = false;
  if (output.is_object()) {
    if (const auto result = output.find("result"); result != output.end() && result->is_object()) {
      if (const auto lang = result->find("language"); lang != result->end()) {
        value = &*lang;
        found = true;
      }
    }
    if (!found) {
      if (const auto lang = output.find("language"); lang != output.end()) value = &*lang;
    }
  }
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string code = ascii_lower(trim_ws(value->get_ref<const std::string&>()));
  if (code.size() < 2 || code.size() > 8 || code == "auto") return std::nullopt;
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return code;
}

std::string trim_text(std::string_view text) {
  std::string_view t = trim_ws(text);
  while (!t.empty() && t.front() == '>') t.remove_prefix(1);
  return std::string(trim_ws(t));
}

std::string normalize_text(std::string_view text) { return normalize(text, true); }

std::string normalize_text_general(std::string_view text) { return normalize(text, false); }

bool is_noise_text(std::string_view text) {
  const std::string_view trimmed = trim_ws(text);
  // Trimming changes nothing in the normalized form, so one normalization serves both rules.
  const std::string n = normalize_text(trimmed);
  if (!trimmed.empty() && ((trimmed.front() == '[' && trimmed.back() == ']') ||
                           (trimmed.front() == '(' && trimmed.back() == ')'))) {
    if (std::count(n.begin(), n.end(), ' ') + (n.empty() ? 0 : 1) < 5) return true;
  }
  if (n.empty()) return true;
  if (n.size() >= 9 && (n.starts_with("speaking ") || n.starts_with("hablando "))) return true;
  return std::find(kNoisePhrases.begin(), kNoisePhrases.end(), n) != kNoisePhrases.end();
}

std::vector<Segment> drop_noise_segments(std::vector<Segment> segments) {
  std::erase_if(segments, [](const Segment& s) { return is_noise_text(s.text); });
  return segments;
}

}  // namespace qv
