// The real whisper-cli that scripts/setup builds, run with the transcription's command line on the
// generated models. An argument the program does not know makes it print its usage and exit 0
// without a JSON file, so these runs are what prove the command line, the output file and the
// exit codes that the transcription relies on. Random weights say nonsense: only structure counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "common/json.h"
#include "common/text.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/support/whisper_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct CliRun {
  ExitStatus status;
  std::string err;
  bool wrote_json = false;
  Json json;  // <base>.json, read as the transcription reads it (invalid UTF-8 replaced)
};

CliRun run_cli(const fs::path& model, const fs::path& wav, const std::string& language, const fs::path& dir) {
  const fs::path base = dir / "note";
  SpawnOptions options;
  options.program = test::whisper_cli();
  options.args = {"-m", model.string(), "-f", wav.string(), "-l", language, "-oj", "-of", base.string(),
                  "-pp", "-nth", "0.8", "-nf", "-t", "4"};
  CliRun run;
  auto out = run_and_capture(options);
  EXPECT_TRUE(out) << "whisper-cli did not start (scripts/setup builds it): " << out.error();
  if (!out) return run;
  run.status = out->status;
  run.err = out->err;
  const fs::path json = base.string() + ".json";
  run.wrote_json = fs::exists(json);
  if (run.wrote_json) run.json = Json::parse(to_valid_utf8(test::read_file(json)), nullptr, false);
  return run;
}

class WhisperCli : public ::testing::Test {
 protected:
  void SetUp() override { test::write_speech_like_wav(speech_, 4.0); }
  test::TempDir dir_;
  fs::path speech_ = dir_ / "speech.wav";
};

TEST_F(WhisperCli, TranscribesSpeechIntoTheJsonFileWithOurCommandLine) {
  struct Row {
    std::string language, expected;  // expected: a pattern for the language it reports
  };
  for (const Row& row : {Row{"en", "en"}, Row{"auto", "[a-z]{2,8}"}}) {
    SCOPED_TRACE(row.language);
    test::TempDir out;
    CliRun run = run_cli(test::whisper_tiny_model(), speech_, row.language, out.path());
    ASSERT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.err;
    ASSERT_TRUE(run.wrote_json) << run.err;
    ASSERT_FALSE(run.json.is_discarded());
    const Json::json_pointer language("/result/language");
    ASSERT_TRUE(run.json.contains(language) && run.json[language].is_string()) << run.json.dump();
    EXPECT_THAT(run.json[language].get<std::string>(), MatchesRegex(row.expected));
    ASSERT_TRUE(run.json["transcription"].is_array());
    for (const Json& item : run.json["transcription"]) {
      ASSERT_TRUE(item.contains("text") && item["text"].is_string()) << item.dump();
      ASSERT_TRUE(item.contains("offsets")) << item.dump();
      // Milliseconds as plain integers. Random weights may place a segment past the end of the
      // recording (whisper.cpp does not clamp it), but never past the 30-second window it decodes.
      for (const char* key : {"from", "to"}) {
        ASSERT_TRUE(item["offsets"].contains(key) && item["offsets"][key].is_number_unsigned()) << item.dump();
        EXPECT_LE(item["offsets"][key].get<uint64_t>(), 30000u) << item.dump();
      }
    }
    // "-pp" progress lines end their percentage with "%".
    EXPECT_THAT(run.err, HasSubstr("progress = 100%"));
  }
}

TEST_F(WhisperCli, ModelWithoutTensorsFindsNoSpeech) {
  CliRun run = run_cli(test::whisper_header_only_model(), speech_, "en", dir_.path());
  ASSERT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.err;
  ASSERT_TRUE(run.wrote_json);
  ASSERT_TRUE(run.json["transcription"].is_array());
  EXPECT_TRUE(run.json["transcription"].empty());
  // Each window moves 30 s on, past the end of these 4 s: the percentage goes beyond 100.
  EXPECT_THAT(run.err, HasSubstr("progress = 751%"));
}

TEST_F(WhisperCli, AudioItCannotDecodeEndsWithExitZeroAndNoJson) {
  std::mt19937 rng(7);
  std::string noise(100, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  test::write_file(dir_ / "noise.wav", noise);
  CliRun run = run_cli(test::whisper_tiny_model(), dir_ / "noise.wav", "en", dir_.path());
  EXPECT_TRUE(run.status.success()) << run.status.describe();
  EXPECT_FALSE(run.wrote_json);
}

TEST_F(WhisperCli, TruncatedModelFailsWithNonZeroExit) {
  const std::string model = test::read_file(test::whisper_tiny_model());
  ASSERT_GT(model.size(), 1'000'000u);
  test::write_file(dir_ / "truncated.bin", model.substr(0, model.size() / 2));
  CliRun run = run_cli(dir_ / "truncated.bin", speech_, "en", dir_.path());
  EXPECT_FALSE(run.status.success());
  EXPECT_FALSE(run.wrote_json);
}

}  // namespace
}  // namespace qv
