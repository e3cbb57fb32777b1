/*
 * Tests reading whisper-cli's JSON output. whisper_segments and whisper_language work on a parsed
 * Json value. parse_whisper_output reads raw text without holding such a value and must give the
 * same segments and language. The file also covers trim_text, normalize_text against its general
 * twin normalize_text_general, is_noise_text with drop_noise_segments, and how raw control
 * characters and broken text are handled.
 */
#include "transcribe/whisper_output.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// Segments come only from an object root with a "transcription" array of objects with string text
// and object offsets. "from" must be an unsigned 64-bit integer literal. A missing "to" drops the
// segment, but an unusable "to" becomes "from", and a smaller "to" is kept as written. Text is
// trimmed, and text left empty drops the segment.
TEST(WhisperOutput, SegmentsTable) {
  struct Case {
    const char* json;
    std::vector<Segment> want;
  } cases[] = {
      {R"([{"text":"Hi","offsets":{"from":0,"to":1}}])", {}},  // root is an array
      {R"({"transcription":{"text":"Hi","offsets":{"from":0,"to":1}}})", {}},
      {R"({"other":[]})", {}},
      {R"("text")", {}},
      {R"({"transcription":[{"text":" Hi ","offsets":{"from":0,"to":1500}}]})", {{0, 1500, "Hi", ""}}},
      {R"({"transcription":[{"text":"a","offsets":{"from":7}}]})", {}},  // "to" missing
      {R"({"transcription":[{"text":"a","offsets":{"from":7,"to":1500.5}}]})", {{7, 7, "a", ""}}},
      {R"({"transcription":[{"text":"a","offsets":{"from":7,"to":-3}}]})", {{7, 7, "a", ""}}},
      {R"({"transcription":[{"text":"a","offsets":{"from":7,"to":null}}]})", {{7, 7, "a", ""}}},
      {R"({"transcription":[{"text":"a","offsets":{"from":7,"to":"9"}}]})", {{7, 7, "a", ""}}},
      {R"({"transcription":[{"text":"a","offsets":{"from":900,"to":100}}]})", {{900, 100, "a", ""}}},
      {R"({"transcription":[{"text":"  >>  ","offsets":{"from":0,"to":1}}]})", {}},
      {R"({"transcription":[{"text":"a","offsets":[0,1]}]})", {}},  // offsets of the wrong type
      {R"({"transcription":[{"text":"a","offsets":"0-1"}]})", {}},
      {R"({"transcription":[{"text":"a"}]})", {}},
      {R"({"transcription":[{"text":7,"offsets":{"from":0,"to":1}}]})", {}},
      {R"({"transcription":["a", 5, null]})", {}},
      // "from" must be written as an unsigned integer that fits 64 bits.
      {R"({"transcription":[{"text":"a","offsets":{"from":1000.0,"to":1}}]})", {}},
      {R"({"transcription":[{"text":"a","offsets":{"from":1e3,"to":1}}]})", {}},
      {R"({"transcription":[{"text":"a","offsets":{"from":-5,"to":1}}]})", {}},
      {R"({"transcription":[{"text":"a","offsets":{"from":18446744073709551616,"to":1}}]})", {}},
      {R"({"transcription":[{"text":"a","offsets":{"from":18446744073709551615,"to":1}}]})",
       {{18446744073709551615ull, 1, "a", ""}}},
      {R"({"transcription":[{"text":"one","offsets":{"from":0,"to":1}},{"text":"","offsets":{"from":1,"to":2}},
          {"text":"> two","offsets":{"from":2,"to":3}}]})",
       {{0, 1, "one", ""}, {2, 3, "two", ""}}},
  };
  // Every case runs through both readers, so they cannot drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(whisper_segments(parse(c.json)), c.want) << c.json;
    // The file reader, which never holds the value, reads the same.
    auto read = parse_whisper_output(c.json);
    ASSERT_TRUE(read) << c.json;
    EXPECT_EQ(read->segments, c.want) << c.json;
  }
}

// Blanks, including multi-byte ones, are trimmed, and one leading run of '>' goes. "> > Hi" keeps
// its second '>' because a blank separates it from the first.
TEST(WhisperOutput, TrimText) {
  const std::pair<const char*, const char*> cases[] = {
      {"  >> Hello ", "Hello"}, {"> > Hi", "> Hi"}, {">>>", ""}, {"\xC2\xA0>\xE3\x80\x80x\t", "x"}, {"a > b", "a > b"}};
  for (auto [in, want] : cases) EXPECT_EQ(trim_text(in), want) << in;
}

// The table lower-cases with full mapping one code point at a time, and drops punctuation,
// symbols, underscores, U+FFFD and invalid bytes. White space collapses to single spaces and is
// trimmed. The listed Latin accented letters fold to ASCII, while Å, Æ, Ø, Ý, Þ and ð are only
// lower-cased.
TEST(WhisperOutput, NormalizeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"¿Qué PASÓ?", "que paso"},
      {"[BLANK_AUDIO]", "blankaudio"},
      {"Å", "å"},
      {"ß", "ß"},
      {"İ", "i\xCC\x87"},                      // full lower case: two code points
      {"e\xCC\x81t\xC3\xA9", "ete"},       // a combining acute accent is dropped; é folds
      {"a\xEF\xBF\xBD" "b", "ab"},             // U+FFFD
      {"a\xFF" "b", "ab"},                     // an invalid byte
      {"ÀÁÂÃÄàáâãä ÇçÈÉÊËèéêë ÌÍÎÏìíîï Ññ ÒÓÔÕÖòóôõö ÙÚÛÜùúûü",
       "aaaaaaaaaa cceeeeeeee iiiiiiii nn oooooooooo uuuuuuuu"},
      {"ÆØÝÞÿð", "æøýþÿð"},
      {"Σ ΑΒΓ", "σ αβγ"},                      // one code point at a time: no final sigma
      {"  Hello,\tworld \xC2\xA0 again!  ", "hello world again"},
      {"x_y 3½ Ⅻ ٣", "xy 3½ ⅻ ٣"},            // numbers Nd, No and Nl
      {"...", ""},
      {"♪", ""},
      {"", ""},
  };
  // Both functions must produce each expected string.
  for (auto [in, want] : cases) {
    EXPECT_EQ(normalize_text(in), want) << in;
    EXPECT_EQ(normalize_text_general(in), want) << in;
  }
}

// Each ASCII code sits between 'x' letters, so whether it is kept, dropped or turned into a space
// shows in the output the two must share.
TEST(WhisperOutput, AsciiShortcutMatchesTheGeneralRule) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) {
    every_ascii.push_back(static_cast<char>(c));
    every_ascii.push_back('x');
  }
  EXPECT_EQ(normalize_text(every_ascii), normalize_text_general(every_ascii));
}

// Noise is bracketed text of up to four words, empty or unclosed brackets, text normalising to
// empty, stock phrases matched after normalising, and "speaking" or "hablando" followed by a
// language. Longer phrases such as "Thank you so much." stay speech.
TEST(WhisperOutput, NoiseTable) {
  const std::pair<const char*, bool> cases[] = {
      {"[Music]", true},
      {"(applause)", true},
      {"[BLANK_AUDIO]", true},
      {"(speaking in foreign language)", true},
      {"[one two three four]", true},
      {"[one two three four five]", false},
      {"[Music playing softly in the background]", false},  // 6 words
      {"(one two three four five)", false},
      {"[]", true},
      {"Thank you.", true},
      {"  THANKS for watching!! ", true},
      {"Thank you for watching", true},
      {"Please subscribe", true},
      {"unintelligible", true},
      {"Thank you so much.", false},
      {"Speaking Spanish", true},
      {"Hablando en inglés", true},
      {"Speaking", false},
      {"speakingx", false},
      {"¡Música!", false},
      {"...", true},
      {"♪", true},
      {"", true},
      {"Hello there", false},
      {"[", true},
      {"[Hello", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(is_noise_text(in), want) << in;

  // The remaining segments keep their order.
  std::vector<Segment> segs = {{0, 1, "[Music]", ""}, {1, 2, "Hello", ""}, {2, 3, "Thank you.", ""}, {3, 4, "Bye", ""}};
  const std::vector<Segment> want = {{1, 2, "Hello", ""}, {3, 4, "Bye", ""}};
  EXPECT_EQ(drop_noise_segments(segs), want);
}

// Language comes from result.language, and from the top-level "language" only when result is not
// an object or has no such key. A value of the wrong type or null there gives none. The value is
// trimmed and lower-cased, "auto" gives none, and only 2 to 8 ASCII letters pass.
TEST(WhisperOutput, LanguageTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"result":{"language":"EN"}})", "en"},
      {R"({"result":{"language":" es "}})", "es"},
      {R"({"result":{"language":"english"}})", "english"},
      {R"({"result":{"language":"auto"}})", std::nullopt},
      {R"({"result":{"language":"AUTO"}})", std::nullopt},
      {R"({"result":{"language":"zh-CN"}})", std::nullopt},
      {R"({"result":{"language":"e"}})", std::nullopt},
      {R"({"result":{"language":"portugues"}})", std::nullopt},
      {R"({"result":{"language":"ñu"}})", std::nullopt},
      {R"({"result":{"language":7},"language":"en"})", std::nullopt},
      {R"({"result":{"language":null},"language":"en"})", std::nullopt},
      {R"({"language":"es"})", "es"},
      {R"({"result":{},"language":"de"})", "de"},
      {R"({"result":"fr","language":"de"})", "de"},
      {R"({"result":["language"],"language":"it"})", "it"},
      {R"({"language":5})", std::nullopt},
      {R"(["language"])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(whisper_language(parse(in)), want) << in;
    auto read = parse_whisper_output(in);
    ASSERT_TRUE(read) << in;
    EXPECT_EQ(read->language, want) << in;
  }
}

// Later duplicate keys win, even when of another type or null. Containers where text is expected,
// deep nesting nobody reads, and non-object roots must read the same as the parsed value.
TEST(WhisperOutput, TheFileReaderReadsWhatTheParsedValueSays) {
  // What the reader skips or builds alone, against the rules applied to the whole parsed value.
  for (const char* text : {
           // A later duplicate replaces an earlier one, at every level.
           R"({"transcription":[{"text":"a","offsets":{"from":1,"to":2}}],"transcription":[{"text":"b","offsets":{"from":3,"to":4}}]})",
           R"({"transcription":[{"text":"a","offsets":{"from":1,"to":2}}],"transcription":{}})",
           R"({"transcription":[{"text":"a","offsets":{"from":1,"to":2}}],"transcription":null})",
           R"({"transcription":[{"text":"a","text":"b","offsets":{"from":1,"to":2},"offsets":{"from":5,"to":6}}]})",
           R"({"transcription":[{"text":"a","offsets":{"from":1,"to":2,"from":3}}]})",
           R"({"result":{"language":"en"},"result":{"other":1},"language":"de"})",
           R"({"result":{"language":"en"},"result":5,"language":"de"})",
           R"({"result":{"language":"en","language":"es"}})",
           R"({"language":"en","language":"es"})",
           // Containers where text is wanted, and deep ones that nobody reads.
           R"({"transcription":[{"text":{"a":"b"},"offsets":{"from":1,"to":2}},{"text":"c","offsets":{"from":{"x":[1]},"to":2}}]})",
           R"({"transcription":[{"text":"c","offsets":{"from":1,"to":[[[3]]]}}],"result":{"language":["en"]},"language":"es"})",
           R"({"model":{"a":[[[[[[{"transcription":[{"text":"x","offsets":{"from":1,"to":2}}]}]]]]]]},"transcription":[[{"text":"x"}],{"text":"y","offsets":{"from":1,"to":2},"tokens":[{"text":"z"}]}]})",
           R"([{"transcription":[{"text":"x","offsets":{"from":1,"to":2}}],"language":"en"}])",
           R"(7)",
       }) {
    // The parsed value settles duplicates, and the text reader must come to the same result
    // without building it.
    const Json value = parse(text);
    auto read = parse_whisper_output(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->segments, whisper_segments(value)) << text;
    EXPECT_EQ(read->language, whisper_language(value)) << text;
  }
}

// Inserts raw_text unescaped, so control bytes land inside the JSON string as written.
std::string segment_json(const std::string& raw_text) {
  return "{\"transcription\":[{\"offsets\":{\"from\":0,\"to\":900},\"text\":\"" + raw_text + "\"}]}";
}

// Each control from 0x01 to 0x1F inside "café" and "con leche" comes out as one blank. The leading
// space is trimmed away.
TEST(WhisperOutput, ARawControlCharacterInAStringBecomesABlank) {
  // whisper-cli escapes only the quote and the backslash; 0x0B came out of a real meeting.
  for (int c = 0x01; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    const std::string raw(1, static_cast<char>(c));
    auto read = parse_whisper_output(segment_json(" caf\xC3\xA9" + raw + "con leche"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->segments, (std::vector<Segment>{{0, 900, "caf\xC3\xA9 con leche", ""}}));
    // Alone it is no speech, and the noise rules drop it like any blank text.
    read = parse_whisper_output(segment_json(raw));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->segments.empty());
  }
  // NUL too, and a control in a key; what is escaped stays as written.
  std::string text = R"({"result":{"language":"en"},"x)";
  text += '\x01';
  text += R"(":1,"transcription":[{"offsets":{"from":0,"to":9},"text":"a)";
  text += '\0';
  text += R"(b\u000bc\")";
  text += '\x1f';
  text += R"(d"}]})";
  auto read = parse_whisper_output(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->segments, (std::vector<Segment>{{0, 9, "a b\vc\" d", ""}}));
  EXPECT_EQ(read->language, "en");
}

// Controls outside strings, unknown escapes, truncation, a second value, a trailing comma and
// empty input must all make parse_whisper_output fail instead of returning partial segments.
TEST(WhisperOutput, TextBrokenInAnyOtherWayGivesNothing) {
  for (const std::string& text : {
           std::string("{\"transcription\":[]}\x0b"),            // a control outside any string
           std::string("{\"transcription\":\x01[]}"),
           std::string(R"({"transcription":[{"text":"a\q"}]})"),  // an escape JSON does not have
           std::string(R"({"transcription":[{"text":"a)"),        // cut short
           std::string(R"({"transcription":[]} {})"),             // two values
           std::string(R"({"transcription":[],})"),
           std::string(""),
       }) {
    EXPECT_EQ(parse_whisper_output(text).has_value(), false) << text;
  }
}

}  // namespace
}  // namespace qv
