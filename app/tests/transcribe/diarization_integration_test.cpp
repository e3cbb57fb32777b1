// Speaker separation against the fake diarization program.
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <map>
#include <stop_token>

#include <gtest/gtest.h>

#include "common/wav_writer.h"
#include "app/tests/transcribe/hung_runs.h"
#include "tests/support/fake_programs.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"
#include "transcribe/diarization.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Each test gets its own root holding empty model files where run_diarization looks for them and a
// mono recording; the call log of the fake is read back from the same root.
class Diarization : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_ / "data";
    // Only the models' folder is made here; the program's folder diarize_dir is left to each test,
    // and StartFailures depends on it being missing at first.
    fs::create_directories(segmentation_model_path(data_).parent_path());
    test::write_file(segmentation_model_path(data_), "");
    test::write_file(embedding_model_path(data_), "");
    wav_ = root_ / "meeting.wav";
    auto w = WavWriter::create(wav_, 1);
    ASSERT_TRUE(w);
    // 1600 samples of a ramp from 0 to 99; CallTurnsAndNoDeadlockOnAFullErrorPipe checks that the
    // fake saw 1 channel and 1600 frames.
    for (int i = 0; i < 1600; ++i) ASSERT_TRUE(w->write_sample(static_cast<int16_t>(i % 100)));
    ASSERT_TRUE(w->finish());
  }

  // The fake under the real name in {data}/bin/diarize.
  fs::path install(const Json& rules) {
    // The fake records its calls under root_, so fake_calls(root_.path()) finds them.
    const fs::path program = diarize_dir(data_) / kDiarizeProgramName;
    test::install_fake(program, "fake_diarization", root_.path(), rules);
    return program;
  }

  // A map passed in replaces the default whole, so a test that names only QUENLIVAR_DIARIZE_BIN
  // runs with PATH unset.
  EnvReader env(std::map<std::string, std::string> vars = {{"PATH", "/usr/bin:/bin"}}) {
    // The map is moved into the reader, so the reader still holds it after env returns; a name not
    // in it reads as unset.
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }

  test::TempDir root_;
  fs::path data_, wav_;
};

// The extra megabyte on standard error is more than a pipe buffer holds, so standard error has to
// be drained while standard output is read, or the child blocks and the run never ends.
TEST_F(Diarization, CallTurnsAndNoDeadlockOnAFullErrorPipe) {
  const fs::path program = install(Json::parse(R"([{"input": "meeting.wav",
      "extra_stderr_bytes": 1048576,
      "turns": [[0.318, 6.865, 0], [7.0, 8.5, 1]],
      "raw_lines": ["1.5--2.5 SPEAKER_1", "not a turn", {"hex": "c30a"}],
      "stderr_turns": [[0.5, 1.0, 2]]}])"));
  auto turns = run_diarization(data_, wav_, env());
  ASSERT_TRUE(turns) << turns.error();
  // Speaker index n is labelled n+1 and seconds become milliseconds (0.318 gives 318); a raw line
  // keeps its own label, lines that are not turns are skipped, and turns from standard error come
  // after those from standard output.
  EXPECT_EQ(*turns, (std::vector<SpeakerTurn>{{"1", 318, 6865}, {"2", 7000, 8500}, {"SPEAKER_1", 1500, 2500}, {"3", 500, 1000}}));

  auto calls = test::fake_calls(root_.path());
  ASSERT_EQ(calls.size(), 1u);
  const Json& call = calls[0];
  EXPECT_EQ(call["argv"], Json({"--clustering.num-clusters=-1", "--clustering.cluster-threshold=0.5",
                                "--segmentation.num-threads=2", "--embedding.num-threads=2",
                                "--segmentation.pyannote-model=" + segmentation_model_path(data_).string(),
                                "--embedding.model=" + embedding_model_path(data_).string(), wav_.string()}));
  const std::string dir = diarize_dir(data_).string();
  EXPECT_EQ(call["cwd"], dir);
  // The program's own folder goes in front of the inherited PATH and is the whole library path.
  EXPECT_EQ(call["env"]["PATH"], dir + ":/usr/bin:/bin");
  EXPECT_EQ(call["env"]["LD_LIBRARY_PATH"], dir);
  EXPECT_EQ(call["env"]["DYLD_LIBRARY_PATH"], dir);
  EXPECT_EQ(call["stdin_eof"], true);
  EXPECT_EQ(call["fds"], Json::array());  // nothing of ours leaked into the child
  EXPECT_EQ(call["wav"]["channels"], 1);
  EXPECT_EQ(call["wav"]["frames"], 1600);
}

// The variable chooses which program runs, but it still runs in diarize_dir, and lines that end in
// CRLF read the same as plain ones.
TEST_F(Diarization, ProgramNamedByTheVariableRunsInTheDataFolderAndCrlfLinesRead) {
  fs::create_directories(diarize_dir(data_));
  const fs::path elsewhere = root_ / "tools" / "diar";
  test::install_fake(elsewhere, "fake_diarization", root_.path(), Json::parse(R"([{"crlf": true, "turns": [[1, 2, 0]]}])"));
  auto turns = run_diarization(data_, wav_, env({{"QUENLIVAR_DIARIZE_BIN", elsewhere.string()}}));
  ASSERT_TRUE(turns) << turns.error();
  EXPECT_EQ(*turns, (std::vector<SpeakerTurn>{{"1", 1000, 2000}}));
  const Json call = test::fake_calls(root_.path()).at(0);
  EXPECT_EQ(call["cwd"], diarize_dir(data_).string());
  // PATH unset here: the program's folder alone.
  EXPECT_EQ(call["env"]["PATH"], (root_ / "tools").string());
  EXPECT_EQ(call["env"]["LD_LIBRARY_PATH"], (root_ / "tools").string());
}

TEST_F(Diarization, ARelativeProgramPathMeansTheFileThatWasFound) {
  // Found relative to our own folder; the child changes folder before it starts the program.
  fs::create_directories(diarize_dir(data_));
  const fs::path elsewhere = root_ / "tools" / "diar";
  test::install_fake(elsewhere, "fake_diarization", root_.path(), Json::parse(R"([{"turns": [[1, 2, 0]]}])"));
  // The relative path only holds from this process's folder, so the run has to resolve it before
  // the child moves to diarize_dir; the library path it sets is therefore absolute.
  const fs::path relative = fs::relative(elsewhere, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  auto turns = run_diarization(data_, wav_, env({{"QUENLIVAR_DIARIZE_BIN", relative.string()}}));
  ASSERT_TRUE(turns) << turns.error();
  EXPECT_EQ(turns->size(), 1u);
  const fs::path dir = test::fake_calls(root_.path()).at(0)["env"]["LD_LIBRARY_PATH"].get<std::string>();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_TRUE(fs::equivalent(dir, root_ / "tools"));
}

// The exit status alone does not decide: exit 1 with turns still gives its turns, while exit 1
// without turns or death by signal 9 is an error. Exit 0 with no usable turns gives an empty list,
// and a bare label or a zero-length turn does not count.
TEST_F(Diarization, ExitCodeTable) {
  install(Json::array());
  struct Row {
    const char* rule;
    std::optional<size_t> turns;  // nullopt: the error
  };
  for (const Row& row : {Row{R"({"exit": 1, "turns": [[1, 2, 0], [2, 3, 1]]})", 2},
                         Row{R"({"exit": 1})", std::nullopt},
                         Row{R"({"exit": {"signal": 9}})", std::nullopt},
                         Row{R"({"exit": 0})", 0},
                         Row{R"({"exit": 0, "raw_lines": ["SPEAKER_1", "0.5 -- 0.5 speaker_00"]})", 0}}) {
    // This rewrites the rules that the installed fake reads, so one install serves every row.
    test::write_scenario(root_.path(), Json::array({Json::parse(row.rule)}));
    auto turns = run_diarization(data_, wav_, env());
    if (row.turns) {
      ASSERT_TRUE(turns) << row.rule << ": " << turns.error();
      EXPECT_EQ(turns->size(), *row.turns) << row.rule;
    } else {
      ASSERT_FALSE(turns) << row.rule;
      EXPECT_EQ(turns.error(), "Speaker separation ran but did not label anyone.");
    }
  }
}

TEST_F(Diarization, OutputPastTheBoundFailsTheRunAndStopsTheProgram) {
  install(Json::array());
  // half is one byte over half the bound on each stream, so together they pass it by 2 bytes,
  // which shows the bound counts both streams together; most leaves 4096 bytes of room for the one
  // turn line.
  const std::string half = std::to_string(kMaxDiarizeOutputBytes / 2 + 1), most = std::to_string(kMaxDiarizeOutputBytes - 4096);
  struct Row {
    std::string rule;
    bool too_large;
  } rows[] = {
      // A program that would go on for minutes after its flood: the run does not wait for it.
      {R"({"extra_stdout_bytes": 536870912, "sleep_before_exit_ms": 600000})", true},
      {R"({"extra_stderr_bytes": 536870912, "sleep_before_exit_ms": 600000})", true},
      {R"({"extra_stdout_bytes": )" + half + R"(, "extra_stderr_bytes": )" + half + "}", true},  // the two together
      {R"({"extra_stdout_bytes": )" + most + R"(, "turns": [[1, 2, 0]]})", false},
  };
  // ru_maxrss is a peak in KiB on Linux; 512 MiB floods must raise it by less than 96 MiB.
  rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    test::write_scenario(root_.path(), Json::array({Json::parse(row.rule)}));
    const auto t0 = std::chrono::steady_clock::now();
    auto turns = run_diarization(data_, wav_, env());
    // The fake would sleep ten minutes after its flood, so finishing within two means the run
    // stopped the program instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(2));
    if (row.too_large) {
      ASSERT_FALSE(turns);
      EXPECT_EQ(turns.error(), "Speaker separation's output is too large to read.");
    } else {
      ASSERT_TRUE(turns) << turns.error();
      EXPECT_EQ(*turns, (std::vector<SpeakerTurn>{{"1", 1000, 2000}}));
    }
  }
  rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 96 * 1024) << "KiB of peak memory added";
}

TEST_F(Diarization, AProgramThatNeverEndsIsKilledWhenStoppedOrPastItsBound) {
  using namespace std::chrono_literals;
  // Each row either raises the stop request once the program runs or leaves it to a short bound,
  // and must end with that row's text.
  for (const auto& row : test::hung_run_cases(kDiarizeTimeBound, kDiarizeStoppedText, kDiarizeTooLongText)) {
    SCOPED_TRACE(row.name);
    // A fresh scenario folder for each row keeps one row's calls and the fake's end apart from the
    // next.
    test::TempDir scenario;
    // Its turn lines, then nothing for ever.
    test::install_fake(diarize_dir(data_) / kDiarizeProgramName, "fake_diarization", scenario.path(),
                       Json::parse(R"([{"turns": [[1, 2, 0]], "hang": true}])"));
    std::stop_source stop;
    // Checking every 10 ms lets the stop request or the 300 ms bound take effect soon after it
    // arrives.
    const DiarizeOptions options{.stop = stop.get_token(), .time_bound = row.bound, .check_period = 10ms};
    auto hung = test::run_with_hung_fake(scenario.path(), row.stop ? &stop : nullptr,
                                         [&] { return run_diarization(data_, wav_, env(), options); });
    test::expect_ended_as(hung, row);
  }
}

// The order matters: no program at all reads as tools not downloaded; a program named by the
// variable with no diarize_dir fails at the change of folder (ENOENT); a file that cannot run
// fails with EACCES.
TEST_F(Diarization, StartFailures) {
  auto missing = run_diarization(data_, wav_, env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Speaker tools are not downloaded yet.");

  // No {data}/bin/diarize: the working folder is missing.
  const fs::path elsewhere = root_ / "tools" / "diar";
  test::install_fake(elsewhere, "fake_diarization", root_.path(), Json::parse(R"([{"turns": [[1, 2, 0]]}])"));
  auto no_folder = run_diarization(data_, wav_, env({{"QUENLIVAR_DIARIZE_BIN", elsewhere.string()}}));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Couldn't start speaker separation: No such file or directory (os error 2)");

  fs::create_directories(diarize_dir(data_));
  test::write_file(diarize_dir(data_) / kDiarizeProgramName, "not a program");
  auto not_runnable = run_diarization(data_, wav_, env());
  ASSERT_FALSE(not_runnable);
  EXPECT_EQ(not_runnable.error(), "Couldn't start speaker separation: Permission denied (os error 13)");
}

}  // namespace
}  // namespace qv
