// run_whisper against the real whisper-cli that scripts/setup builds, on the generated models:
// our command line, progress reading and output reading meet the real program here. Random
// weights say nonsense, so only the structure of the result counts.
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/whisper_fixture.h"
#include "transcribe/whisper_run.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class WhisperCliRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_speech_like_wav(speech_, 4.0);
    options_.temp_root = root_ / "tmp";
  }

  std::expected<WhisperRun, std::string> run(const fs::path& model, const fs::path& wav, std::string_view lang) {
    return run_whisper(test::whisper_cli(), model, wav, lang, app_, "m-1", 0, 100, options_);
  }

  test::TempDir root_;
  fs::path speech_ = root_ / "speech.wav";
  std::shared_ptr<test::FakeShell> app_ = std::make_shared<test::FakeShell>(root_.path());
  WhisperRunOptions options_;
};

TEST_F(WhisperCliRun, TranscribesWithProgressAndTheChosenLanguage) {
  auto result = run(test::whisper_tiny_model(), speech_, "en");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->language, "en");
  for (const Segment& s : result->segments) {
    // whisper.cpp does not clamp a segment to the recording, but never leaves its 30-second window.
    EXPECT_LE(s.start_ms, 30000u);
    EXPECT_LE(s.end_ms, 30000u);
    EXPECT_FALSE(s.text.empty());
    EXPECT_EQ(s.speaker, "");
  }
  std::vector<uint32_t> pcts;
  for (const auto& [name, payload] : app_->events()) pcts.push_back(payload["pct"].get<uint32_t>());
  ASSERT_FALSE(pcts.empty());
  EXPECT_EQ(pcts.back(), 100u);
  EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
  // The output file was read and removed; the run folder stays.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp" / ("quenlivar-whisper-" + std::to_string(::getpid()))));
}

TEST_F(WhisperCliRun, DetectedLanguageIsACodeOrNone) {
  auto result = run(test::whisper_tiny_model(), speech_, "auto");
  ASSERT_TRUE(result) << result.error();
  if (result->language) {
    EXPECT_TRUE(std::regex_match(*result->language, std::regex("[a-z]{2,8}"))) << *result->language;
  }
}

TEST_F(WhisperCliRun, OutcomesOfTheRealProgram) {
  // Audio it cannot decode: exit 0 without an output file.
  std::mt19937 rng(7);
  std::string noise(100, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  test::write_file(root_ / "noise.wav", noise);
  auto undecodable = run(test::whisper_tiny_model(), root_ / "noise.wav", "en");
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error(), "Whisper finished without a transcript.");

  auto empty_model = run(test::whisper_header_only_model(), speech_, "en");
  ASSERT_TRUE(empty_model) << empty_model.error();
  EXPECT_TRUE(empty_model->segments.empty());

  const std::string model = test::read_file(test::whisper_tiny_model());
  test::write_file(root_ / "truncated.bin", model.substr(0, model.size() / 2));
  auto truncated = run(root_ / "truncated.bin", speech_, "en");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "Whisper couldn't transcribe that recording.");
}

TEST_F(WhisperCliRun, APercentageAboveAHundredCountsAsAHundred) {
  // Without tensors each window moves 30 s on, so on 4 s of audio the program prints 751%.
  auto result = run(test::whisper_header_only_model(), speech_, "en");
  ASSERT_TRUE(result) << result.error();
  std::vector<uint32_t> pcts;
  for (const auto& [name, payload] : app_->events()) pcts.push_back(payload["pct"].get<uint32_t>());
  EXPECT_EQ(pcts, std::vector<uint32_t>{100});
}

}  // namespace
}  // namespace qv
