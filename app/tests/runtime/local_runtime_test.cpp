/*
 * Tests prepare_local_runtime, which settles the first-run choice into settings.json under the
 * data folder and then calls a prepare step with the chosen model names. The choice covers notes
 * on or off, the shown language, and a notes model picked by memory size. The LocalRuntime fixture
 * supplies LocalRuntimeSteps whose memory and prepare callbacks count memory queries and record
 * each prepare call. Each test can then check both what was saved and what was passed on. Once
 * settings.json exists, even unreadable, a start counts as a later one: memory is not asked and
 * the stored model stays. Several tests save settings from inside those callbacks or from another
 * thread, showing that a save made during a run survives the run's own saves.
 */
#include "runtime/local_runtime.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "tests/support/disk_faults.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
// 2^30 bytes, so 13 * GiB - 1 below is the largest byte count still under the 13 GiB threshold.
constexpr uint64_t GiB = 1ull << 30;

// One recorded call of the prepare step: the two model names and the notes flag it was handed.
struct PrepareCall {
  std::string llm, whisper;
  bool notes;
};

// Members are initialised in declaration order, so dir must come before data, and data before app
// and settings. The shell and the SettingsFile both sit on the same data folder, so what a test
// writes through `settings` is what prepare_local_runtime reads back.
struct LocalRuntime : ::testing::Test {
  test::TempDir dir;
  fs::path data = dir / "data";
  AppHandle app = std::make_shared<test::FakeShell>(data);
  SettingsFile settings{data};
  // Accumulates across every prepare_local_runtime call in one test; tests clear it or index from
  // the start accordingly.
  std::vector<PrepareCall> calls;
  // Counts calls of the memory callback across the whole test; a count that stays 0 shows a start
  // was treated as a later one.
  int memory_queries = 0;

  // Creates the data folder before any test saves settings or reads the log.
  void SetUp() override { fs::create_directories(data); }

  // Steps whose preparation records its call and answers `answer` (or the names it was given).
  LocalRuntimeSteps steps(std::optional<uint64_t> memory,
                          std::optional<std::expected<PreparedRuntime, std::string>> answer = {}) {
    // Fills only the settings, memory and prepare members; tests that need other behaviour
    // overwrite s.memory or s.prepare on the returned value.
    LocalRuntimeSteps s;
    s.settings = &settings;
    // `memory` is captured by value, so every query in one call returns the same size.
    s.memory = [this, memory] {
      ++memory_queries;
      return memory;
    };
    s.prepare = [this, answer](const AppHandle&, const fs::path& d, const std::string& llm, const std::string& whisper,
                               bool notes) -> std::expected<PreparedRuntime, std::string> {
      // Checks that the step is handed the fixture's data folder and not some other path.
      EXPECT_EQ(d, data);
      calls.push_back({llm, whisper, notes});
      // By default the step echoes the notes model it was given and reports no Whisper model, so
      // the stored choice is left as settled.
      return answer.value_or(PreparedRuntime{llm, std::nullopt});
    };
    return s;
  }
  // The app's log file under data/logs; tests search it with find, so a line written by any
  // earlier call in the same test also matches.
  std::string log() const { return test::read_file(data / "logs" / "quenlivar.log"); }
};

// Table of byte counts against the expected notes model: below 13 GiB gets the 3b model, 13 GiB
// and above gets the 7b one. A size of 0 or an unknown size (nullopt) also gets the 7b model.
TEST(NotesModelForMemory, ThirteenGibibytesAndAboveGetTheLargeModel) {
  const std::pair<std::optional<uint64_t>, const char*> cases[] = {
      {8 * GiB, "qwen2.5:3b-instruct"},          {13 * GiB - 1, "qwen2.5:3b-instruct"},
      {13 * GiB, "qwen2.5:7b-instruct-q4_K_M"},  {32 * GiB, "qwen2.5:7b-instruct-q4_K_M"},
      {0, "qwen2.5:7b-instruct-q4_K_M"},         {std::nullopt, "qwen2.5:7b-instruct-q4_K_M"},
  };
  // value_or(0) labels a failing row by its byte count; the nullopt row prints as 0, which shares
  // its expected model with the real 0 row.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(notes_model_for_memory(bytes), want) << bytes.value_or(0);
}

// Each row must look like a first start, so settings.json is removed and calls cleared before it
// runs. With default settings the Whisper model passed on is "small".
TEST_F(LocalRuntime, FirstStartWithNotesPicksTheModelByMemory) {
  const std::pair<uint64_t, const char*> cases[] = {{8 * GiB, "qwen2.5:3b-instruct"},
                                                     {13 * GiB, "qwen2.5:7b-instruct-q4_K_M"},
                                                     {32 * GiB, "qwen2.5:7b-instruct-q4_K_M"},
                                                     {0, "qwen2.5:7b-instruct-q4_K_M"}};
  for (const auto& [memory, want] : cases) {
    fs::remove(data / "settings.json");
    calls.clear();
    ASSERT_TRUE(prepare_local_runtime(app, data, true, {}, steps(memory)));
    const Settings saved = load_settings(data);
    EXPECT_EQ(saved.llm_model, want);
    EXPECT_EQ(saved.summaries, true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].llm, want);
    EXPECT_EQ(calls[0].whisper, "small");
    EXPECT_TRUE(calls[0].notes);
  }
  // The log collects every row, so this only shows the line was written at least once.
  EXPECT_NE(log().find("Prepare requested: transcription and notes."), std::string::npos);
}

// Traces three starts. The first stores "es", and with 8 GiB the 3b model. The second passes "ES",
// which is not exactly "es", and so is stored as "en". The third gets no language after "es" was
// written back, keeps "es" and the written model.
TEST_F(LocalRuntime, TheShownLanguageIsSavedWithTheFirstRunChoice) {
  // The first-run choice sends the language the page shows; a first start it still is.
  ASSERT_TRUE(prepare_local_runtime(app, data, true, "es", steps(8 * GiB)));
  Settings saved = load_settings(data);
  EXPECT_EQ(saved.locale, "es");
  EXPECT_EQ(saved.llm_model, "qwen2.5:3b-instruct");
  EXPECT_EQ(saved.summaries, true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].llm, "qwen2.5:3b-instruct");
  // Any other language is English, as a save from the Settings view stores it; no language keeps
  // the saved one.
  ASSERT_TRUE(prepare_local_runtime(app, data, false, "ES", steps(8 * GiB)));
  EXPECT_EQ(load_settings(data).locale, "en");
  Settings spanish;
  spanish.locale = "es";
  ASSERT_TRUE(settings.write(spanish));
  ASSERT_TRUE(prepare_local_runtime(app, data, true, {}, steps(8 * GiB)));
  saved = load_settings(data);
  EXPECT_EQ(saved.locale, "es");
  EXPECT_EQ(saved.llm_model, "qwen2.5:7b-instruct-q4_K_M") << "a later start keeps the model";
  // Only the first start asked for memory; both later calls found settings.json.
  EXPECT_EQ(memory_queries, 1);
}

// A file system that cannot flush folders: the first-run choice is saved and the preparation runs,
// instead of a start that fails there every time.
TEST_F(LocalRuntime, TheChoiceIsSavedWhereFoldersCannotBeFlushed) {
  // Flushing folders fails while `folders` is alive; answered() counts the flush requests it
  // turned down.
  test::FoldersCannotBeFlushed folders;
  // Compared against an empty success value, so a failure prints its error text in the assertion
  // message.
  ASSERT_EQ(prepare_local_runtime(app, data, true, "es", steps(8 * GiB)), (std::expected<void, std::string>()));
  EXPECT_EQ(load_settings(data).summaries, true);
  EXPECT_EQ(load_settings(data).locale, "es");
  EXPECT_EQ(calls.size(), 1u);
  // At least one refused flush shows the save really tried to flush and went on anyway.
  EXPECT_GE(folders.answered(), 1);
  // The flush failure is logged with the folder path and the system's text.
  EXPECT_NE(log().find("Couldn't flush the folder " + data.string() + " to the disk: Invalid argument (os error 22)"),
            std::string::npos);
}

// Notes off on a first start: memory is never queried, since the model only matters for notes.
TEST_F(LocalRuntime, LaterStartsAndTranscriptionOnlyKeepTheModel) {
  // Notes off on a first start: no memory query, the default model, summaries false.
  ASSERT_TRUE(prepare_local_runtime(app, data, false, {}, steps(8 * GiB)));
  EXPECT_EQ(memory_queries, 0);
  EXPECT_EQ(load_settings(data).llm_model, "qwen2.5:7b-instruct-q4_K_M");
  EXPECT_EQ(load_settings(data).summaries, false);
  // calls.back() is this call's record, the first in this test.
  EXPECT_FALSE(calls.back().notes);
  EXPECT_NE(log().find("Prepare requested: transcription only."), std::string::npos);
  // Notes switched on later: the file exists, so its model stays whatever the memory.
  ASSERT_TRUE(prepare_local_runtime(app, data, true, {}, steps(8 * GiB)));
  EXPECT_EQ(memory_queries, 0);
  EXPECT_EQ(load_settings(data).llm_model, "qwen2.5:7b-instruct-q4_K_M");
  EXPECT_EQ(load_settings(data).summaries, true);
  // Even an unusable file counts as existing: its defaults are kept.
  test::write_file(data / "settings.json", "{");
  ASSERT_TRUE(prepare_local_runtime(app, data, true, {}, steps(8 * GiB)));
  EXPECT_EQ(memory_queries, 0);
  // load_settings on the broken file yields defaults, whose model is the 7b one.
  EXPECT_EQ(load_settings(data).llm_model, "qwen2.5:7b-instruct-q4_K_M");
}

// The choice is written before the prepare step runs, so a failing step still leaves summaries on.
// Its error text comes back unchanged.
TEST_F(LocalRuntime, AFailedPreparationKeepsTheSavedChoice) {
  auto got = prepare_local_runtime(app, data, true, {}, steps(32 * GiB, std::unexpected("Whisper is not ready.")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Whisper is not ready.");
  EXPECT_EQ(load_settings(data).summaries, true);
}

// With notes off the name the step returns is ignored. With notes on it replaces the stored model.
TEST_F(LocalRuntime, AReturnedNameIsStoredOnlyWithNotes) {
  ASSERT_TRUE(prepare_local_runtime(app, data, false, {}, steps(32 * GiB, PreparedRuntime{"other:1b", std::nullopt})));
  EXPECT_EQ(load_settings(data).llm_model, "qwen2.5:7b-instruct-q4_K_M");
  ASSERT_TRUE(prepare_local_runtime(app, data, true, {}, steps(32 * GiB, PreparedRuntime{"other:1b", std::nullopt})));
  EXPECT_EQ(load_settings(data).llm_model, "other:1b");
}

TEST_F(LocalRuntime, TheWhisperModelTheRunWentOnWithIsKept) {
  // Written first so the start is a later one: the step must receive "base", and summaries stays
  // false.
  Settings chosen;
  chosen.whisper_model = "base";
  chosen.summaries = false;
  ASSERT_TRUE(settings.write(chosen));
  // A Settings save while the run goes on: it is kept beside the model.
  LocalRuntimeSteps s = steps(32 * GiB);
  // Captured by reference and replacing the recording step, so `calls` stays empty here.
  s.prepare = [&](const AppHandle&, const fs::path&, const std::string& llm, const std::string& whisper,
                  bool) -> std::expected<PreparedRuntime, std::string> {
    EXPECT_EQ(whisper, "base");
    Settings changed = load_settings(data);
    changed.locale = "es";
    EXPECT_TRUE(set_settings(settings, changed));
    // The second field reports the Whisper model the run used; it is stored in place of "base".
    return PreparedRuntime{llm, "small"};
  };
  ASSERT_TRUE(prepare_local_runtime(app, data, false, {}, s));
  const Settings now = load_settings(data);
  EXPECT_EQ(now.whisper_model, "small");
  EXPECT_EQ(now.locale, "es");
  // Notes are off, so the model from the written defaults is left alone.
  EXPECT_EQ(now.llm_model, kLargeNotesModel);
  EXPECT_EQ(now.summaries, false);
}

// A folder where settings.json should be makes the save fail. The result is the bare system text,
// and the prepare step never runs because saving comes first.
TEST_F(LocalRuntime, ASaveFailureIsTheSystemsTextAndNothingRuns) {
  fs::create_directories(data / "settings.json");
  auto got = prepare_local_runtime(app, data, true, {}, steps(32 * GiB));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(calls.empty());
}

// The memory callback runs after the file was found missing, so this is a first start, and before
// the choice is written. The save inside it must not be overwritten: because the file exists by
// the time of the write, the saved model "mine:1b" stays and is what prepare receives.
TEST_F(LocalRuntime, ASaveWhileTheChoiceIsSettledIsKept) {
  // The Settings view saves while the preparation asks for the memory size, after it has looked
  // at the file and before it writes its choice.
  LocalRuntimeSteps s = steps(8 * GiB);
  s.memory = [&] {
    ++memory_queries;
    Settings changed;
    changed.locale = "es";
    changed.llm_model = "mine:1b";
    EXPECT_TRUE(set_settings(settings, changed));
    return std::optional<uint64_t>(8 * GiB);
  };
  ASSERT_TRUE(prepare_local_runtime(app, data, true, {}, s));
  EXPECT_EQ(memory_queries, 1);
  const Settings now = load_settings(data);
  EXPECT_EQ(now.locale, "es");
  EXPECT_EQ(now.llm_model, "mine:1b") << "the file exists now: its model is kept";
  EXPECT_EQ(now.summaries, true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].llm, "mine:1b");
}

// Two promises force the overlap. The step signals `running` and then blocks until the other
// thread has saved, so the save falls strictly inside the run.
TEST_F(LocalRuntime, SettingsSavedDuringTheRunSurviveTheSecondSave) {
  std::promise<void> running, saved;
  LocalRuntimeSteps s = steps(32 * GiB);
  s.prepare = [&](const AppHandle&, const fs::path&, const std::string&, const std::string&,
                  bool) -> std::expected<PreparedRuntime, std::string> {
    running.set_value();
    // Without this wait the run could finish before the save, and the overlap would go untested.
    saved.get_future().wait();
    // With notes on, this name replaces the stored model in the final save, which still keeps the
    // thread's locale and Whisper model.
    return PreparedRuntime{"other:1b", std::nullopt};
  };
  std::thread settings_view([&] {
    running.get_future().wait();
    Settings changed = load_settings(data);
    changed.locale = "es";
    changed.whisper_model = "base";
    EXPECT_TRUE(set_settings(settings, changed));
    saved.set_value();
  });
  ASSERT_TRUE(prepare_local_runtime(app, data, true, {}, s));
  // Joined before reading the file, so the thread's own expectations have finished too.
  settings_view.join();
  const Settings now = load_settings(data);
  EXPECT_EQ(now.locale, "es");
  EXPECT_EQ(now.whisper_model, "base");
  EXPECT_EQ(now.llm_model, "other:1b");
  EXPECT_EQ(now.summaries, true);
}

}  // namespace
}  // namespace qv
