// One whisper-cli run against the fake program.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>

#include <gtest/gtest.h>

#include "common/wav_writer.h"
#include "app/tests/transcribe/hung_runs.h"
#include "tests/support/fake_programs.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"
#include "transcribe/whisper_run.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a one-channel WAV of 1600 samples cycling through 0 to 49. The ASSERTs only return from
// this helper, so a failure here shows up as a failed test but does not stop the caller.
void write_wav(const fs::path& path) {
  auto w = WavWriter::create(path, 1);
  ASSERT_TRUE(w);
  for (int i = 0; i < 1600; ++i) ASSERT_TRUE(w->write_sample(static_cast<int16_t>(i % 50)));
  ASSERT_TRUE(w->finish());
}

// The fake writes these bytes as they are: JSON that no JSON writer would produce.
std::string hex(const std::string& bytes) {
  // Each byte becomes two lowercase hex digits. Going through unsigned char keeps bytes above 0x7F
  // from sign-extending, so "\xC3" gives "c3" and not a longer string.
  std::string out;
  for (unsigned char c : bytes) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string progress_line(int p) {
  char buf[80];
  // The width of 3 pads small values: 10 gives "progress =  10%" with two spaces, and 100 gives
  // "progress = 100%".
  std::snprintf(buf, sizeof buf, "whisper_print_progress_callback: progress = %3d%%", p);
  return buf;
}

// Each test gets a fresh temporary root. Because cli_ sits in root/bin, the run's expected
// LD_LIBRARY_PATH is that folder.
class WhisperRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = root_ / "bin" / "whisper-cli";
    model_ = root_ / "ggml-small.bin";
    test::write_file(model_, "");
    wav_ = root_ / "meeting.wav";
    write_wav(wav_);
    options_.poll_period = 5ms;
    options_.temp_root = root_ / "tmp";
    // The fixture owns output_names_, so it outlives every run made through options_.
    options_.output_names = &output_names_;
  }

  // The fake's recorded calls go under root_, which is where fake_calls reads them back.
  void install(const Json& rules) { test::install_fake(cli_, "fake_whisper_cli", root_.path(), rules); }

  // Every run reports under meeting id "m-1", which events() checks on each event.
  std::expected<WhisperRun, std::string> run(std::string_view lang = "auto", uint32_t base = 0, uint32_t weight = 100) {
    return run_whisper(cli_, model_, wav_, lang, app_, "m-1", base, weight, options_);
  }

  // The shell keeps every event it has received, so the list grows across runs within one test.
  std::vector<uint32_t> events() const {
    std::vector<uint32_t> pcts;
    for (const auto& [name, payload] : app_->events()) {
      EXPECT_EQ(name, "transcribe-progress");
      EXPECT_EQ(payload["meetingId"], "m-1");
      pcts.push_back(payload["pct"].get<uint32_t>());
    }
    return pcts;
  }

  // The folder is named after this process's id, so every run in one test process shares it. The
  // refusal tests plant things at this exact path.
  fs::path run_folder() const { return root_ / "tmp" / ("quenlivar-whisper-" + std::to_string(::getpid())); }

  test::TempDir root_;
  std::shared_ptr<test::FakeShell> app_ = std::make_shared<test::FakeShell>(root_.path());
  fs::path cli_, model_, wav_;
  ClaimedNames output_names_;  // shared by the runs of one test, as the program's transcriptions share theirs
  WhisperRunOptions options_;
};

// The " [Music]" segment is dropped and its neighbours merge into one segment from 0 to 3000. The
// ">>" marker is stripped, and the language reported as "EN" comes back as "en".
TEST_F(WhisperRunTest, CommandLineEnvironmentStreamsAndResult) {
  install(Json::parse(R"([{"stdout_bytes": 1048576, "json": {"language": "EN", "segments": [
      [0, 1000, " Hello"], [1200, 2000, " [Music]"], [2500, 3000, " there."], [9000, 9500, " >> Later."]]}}])"));
  auto result = run("en");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->segments, (std::vector<Segment>{{0, 3000, "Hello there.", ""}, {9000, 9500, "Later.", ""}}));
  EXPECT_EQ(result->language, "en");

  auto calls = test::fake_calls(root_.path());
  ASSERT_EQ(calls.size(), 1u);
  const Json& call = calls[0];
  const Json& argv = call["argv"];
  ASSERT_EQ(argv.size(), 15u);
  // argv[8] is the value after "-of": the output base that the run chose inside its own folder.
  const std::string out_base = argv[8].get<std::string>();
  EXPECT_EQ(argv, Json({"-m", model_.string(), "-f", wav_.string(), "-l", "en", "-oj", "-of", out_base, "-pp", "-nth",
                        "0.8", "-nf", "-t", "4"}));
  EXPECT_EQ(fs::path(out_base).parent_path(), run_folder());
  EXPECT_TRUE(fs::path(out_base).filename().string().starts_with("note-"));
  EXPECT_FALSE(fs::exists(out_base + ".json"));  // read, then deleted
  EXPECT_EQ(call["env"]["LD_LIBRARY_PATH"], (root_ / "bin").string());
  EXPECT_EQ(call["stdin_eof"], true);
  EXPECT_EQ(call["stdout_devnull"], true);  // 1 MiB there did not block
  EXPECT_EQ(call["fds"], Json::array());
  struct stat st {};
  ASSERT_EQ(::lstat(run_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Only the exact lowercase codes pass through. "EN", "de", "Auto", an empty string and " en" all
// become "auto". argv[5] is the value after "-l".
TEST_F(WhisperRunTest, LanguageArgument) {
  install(Json::parse(R"([{"json": {"segments": []}}])"));
  for (auto [lang, arg] : std::vector<std::pair<std::string, std::string>>{
           {"EN", "auto"}, {"de", "auto"}, {"Auto", "auto"}, {"", "auto"}, {" en", "auto"},
           {"es", "es"}, {"en", "en"}, {"auto", "auto"}}) {
    ASSERT_TRUE(run(lang)) << lang;
    EXPECT_EQ(test::fake_calls(root_.path()).back()["argv"][5], arg) << "'" << lang << "'";
  }
}

TEST_F(WhisperRunTest, BareNameRunsTheFileInTheCurrentFolder) {
  // Not a name on PATH: a search there would find nothing, so success shows the file here ran.
  const std::string name = "qv-whisper-cli-" + std::to_string(::getpid());
  const fs::path here = fs::current_path() / name;
  test::install_fake(here, "fake_whisper_cli", root_.path(), Json::parse(R"([{"json": {"segments": []}}])"));
  auto result = run_whisper(name, model_, wav_, "en", app_, "m-1", 0, 100, options_);
  // The file is removed before asserting, so a failed assertion cannot leave it in the current
  // folder.
  fs::remove(here);
  ASSERT_TRUE(result) << result.error();
  // A bare name has no parent folder, so LD_LIBRARY_PATH is empty.
  EXPECT_EQ(test::fake_calls(root_.path()).at(0)["env"]["LD_LIBRARY_PATH"], "");
}

TEST_F(WhisperRunTest, ProgressEvents) {
  Json lines = Json::array();
  for (int p : {0, 10, 10, 25, 100}) lines.push_back(progress_line(p));
  // Written just before the program ends: the run still passes every line on.
  install(Json::array({{{"stderr_lines", lines}, {"json", {{"segments", Json::array()}}}}}));
  ASSERT_TRUE(run("auto", 0, 100));
  // The 0% and the repeated 10% are not sent.
  EXPECT_EQ(events(), (std::vector<uint32_t>{10, 25, 100}));
  ASSERT_TRUE(run("auto", 50, 50));
  // With base 50 and weight 50, 10% maps to 50 + 5 = 55 and 25% to 50 + 12.5, cut to 62. 100%
  // stays 100.
  EXPECT_EQ(events(), (std::vector<uint32_t>{10, 25, 100, 55, 62, 100}));
}

// The table covers a failing exit with JSON present, a kill, a missing file, a cut-off JSON and a
// JSON object of the wrong shape, which still counts as an empty success. It also checks the
// output size limit exactly at the bound and one byte past it.
TEST_F(WhisperRunTest, OutcomeTable) {
  struct Row {
    std::string rule;
    std::string error;  // "" for success
    bool json_stays = false;
  };
  const std::vector<Row> rows = {
      {R"({"exit": 3, "json": {"segments": [[0, 500, "Hi"]]}})", "Whisper couldn't transcribe that recording.", true},
      {R"({"exit": {"signal": 9}})", "Whisper couldn't transcribe that recording."},
      {R"({"exit": 0})", "Whisper finished without a transcript."},
      {R"({"json": {"raw_hex": "7b227472616e736372697074696f6e223a5b"}})", "Whisper's transcript couldn't be read.", true},
      {R"({"json": {"object": [1, 2]}})", ""},
      // The bound is far above any real file, and exact.
      {R"({"json": {"object": {"transcription": []}}, "json_pad_to": )" + std::to_string(kMaxWhisperOutputBytes) + "}", ""},
      {R"({"json": {"segments": [[0, 500, "Hi"]]}, "json_pad_to": )" + std::to_string(kMaxWhisperOutputBytes + 1) + "}",
       "Whisper's transcript is too large to read."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule.substr(0, 80));
    test::TempDir scenario;
    // Each row gets its own scenario folder, so call 0 there is always this row's call.
    test::install_fake(cli_, "fake_whisper_cli", scenario.path(), Json::array({Json::parse(row.rule)}));
    auto result = run();
    const std::string json = test::fake_calls(scenario.path()).at(0)["argv"][8].get<std::string>() + ".json";
    if (row.error.empty()) {
      ASSERT_TRUE(result) << row.rule << ": " << result.error();
      EXPECT_TRUE(result->segments.empty());
      EXPECT_FALSE(result->language);
    } else {
      ASSERT_FALSE(result) << row.rule;
      EXPECT_EQ(result.error(), row.error) << row.rule;
    }
    // The JSON file is left in place only where the table says so. In every other case it is gone
    // after the run.
    EXPECT_EQ(fs::exists(json), row.json_stays) << row.rule;
  }
}

TEST_F(WhisperRunTest, AnInvalidByteBecomesAReplacementCharacter) {
  // Here "\xC3" is followed by a space or a quote, so it starts no valid UTF-8 sequence and is
  // replaced by U+FFFD.
  const std::string doc = std::string(R"({"result":{"language":"es"},"transcription":[{"offsets":{"from":0,"to":900},"text":" caf)") +
                          "\xC3" + R"( con leche"},{"offsets":{"from":950,"to":990},"text":")" + "\xC3" + R"("}]})";
  install(Json::array({{{"json", {{"raw_hex", hex(doc)}}}}}));
  auto result = run("es");
  ASSERT_TRUE(result) << result.error();
  // The lone byte alone is no speech and is dropped like any noise.
  EXPECT_EQ(result->segments, (std::vector<Segment>{{0, 900, "caf\uFFFD con leche", ""}}));
  EXPECT_EQ(result->language, "es");
}

TEST_F(WhisperRunTest, AControlCharacterInASegmentKeepsTheTranscript) {
  // As whisper-cli wrote it in a ten-minute meeting: a raw 0x0B inside a segment's text.
  const std::string doc = R"({"result":{"language":"en"},"transcription":[{"offsets":{"from":0,"to":900},"text":" So the)"
                          "\x0b" R"(budget"},{"offsets":{"from":950,"to":1990},"text":")" "\x0b" R"("}]})";
  install(Json::array({{{"json", {{"raw_hex", hex(doc)}}}}}));
  auto result = run("en");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->segments, (std::vector<Segment>{{0, 900, "So the budget", ""}}));
  EXPECT_EQ(result->language, "en");
}

// With no file at the path the run fails with error 2. With a file that has no execute permission
// it fails with error 13. Neither case sends a progress event.
TEST_F(WhisperRunTest, StartFailures) {
  auto missing = run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Couldn't start Whisper: No such file or directory (os error 2)");
  fs::create_directories(cli_.parent_path());
  test::write_file(cli_, "not a program");
  auto not_runnable = run();
  ASSERT_FALSE(not_runnable);
  EXPECT_EQ(not_runnable.error(), "Couldn't start Whisper: Permission denied (os error 13)");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(WhisperRunTest, AGrandchildHoldingStandardErrorDoesNotHoldTheRun) {
  // A grandchild keeps standard error open for 8 seconds. Finishing under 6 seconds shows the run
  // does not wait for that pipe to close.
  install(Json::parse(R"([{"spawn_grandchild_holding_stderr_ms": 8000, "json": {"segments": [[0, 500, "Hi"]]}}])"));
  const auto t0 = std::chrono::steady_clock::now();
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

TEST_F(WhisperRunTest, RunsInTheSameMillisecondUseTheirOwnFiles) {
  // A fixed clock gives both runs the same millisecond, so their output names must differ by more
  // than the time stamp.
  options_.now_ms = [] { return uint64_t{1234}; };
  const fs::path other = root_ / "other.wav";
  write_wav(other);
  install(Json::parse(R"([
      {"input": "meeting.wav", "sleep_before_exit_ms": 200, "json": {"segments": [[0, 500, "Alpha"]]}},
      {"input": "other.wav", "sleep_before_exit_ms": 200, "json": {"segments": [[0, 500, "Bravo"]]}}])"));
  auto a = std::async(std::launch::async, [&] { return run_whisper(cli_, model_, wav_, "en", app_, "a", 0, 100, options_); });
  auto b = std::async(std::launch::async, [&] { return run_whisper(cli_, model_, other, "en", app_, "b", 0, 100, options_); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(ra->segments.at(0).text, "Alpha");
  EXPECT_EQ(rb->segments.at(0).text, "Bravo");
  auto calls = test::fake_calls(root_.path());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0]["argv"][8], calls[1]["argv"][8]);
  for (const auto& c : calls) EXPECT_TRUE(fs::path(c["argv"][8].get<std::string>()).filename().string().starts_with("note-1234-"));
}

TEST_F(WhisperRunTest, AProgramThatNeverEndsIsKilledWhenStoppedOrPastItsBound) {
  // Each case either stops the run through the stop token or lets the time bound end it. The
  // expected error text depends on which.
  for (const auto& row : test::hung_run_cases(kWhisperTimeBound, kWhisperStoppedText, kWhisperTooLongText)) {
    SCOPED_TRACE(row.name);
    test::TempDir scenario;
    // Its progress lines, then nothing for ever.
    test::install_fake(cli_, "fake_whisper_cli", scenario.path(), Json::parse(R"([{"hang": true}])"));
    std::stop_source stop;
    options_.stop = stop.get_token();
    options_.time_bound = row.bound;
    auto hung = test::run_with_hung_fake(scenario.path(), row.stop ? &stop : nullptr, [&] { return run(); });
    test::expect_ended_as(hung, row);
  }
}

TEST_F(WhisperRunTest, ARunFolderThatIsNotOursIsRefused) {
  install(Json::parse(R"([{"json": {"object": {"transcription": [{"offsets": {"from": 0, "to": 5}, "text": "forged"}]}}}])"));
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "planted");
  // The run folder's path is a link to another folder. The run must refuse it with error 20, write
  // nothing into the linked folder and never start the fake.
  fs::create_directory_symlink(root_ / "planted", run_folder());
  auto linked = run();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_empty(root_ / "planted"));
  EXPECT_TRUE(test::fake_calls(root_.path()).empty());
}

TEST_F(WhisperRunTest, ARunFolderOfAnotherUserIsRefused) {
  // Handing the folder to another user needs root, so the test is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root (CI runs as root)";
  install(Json::parse(R"([{"json": {"segments": []}}])"));
  fs::create_directories(run_folder());
  ASSERT_EQ(::chown(run_folder().c_str(), 65534, 65534), 0);
  auto foreign = run();
  ASSERT_FALSE(foreign);
  // The run refuses a run folder it does not own with error 1 and starts nothing.
  EXPECT_EQ(foreign.error(), "Operation not permitted (os error 1)");
  EXPECT_TRUE(test::fake_calls(root_.path()).empty());
}

}  // namespace
}  // namespace qv
