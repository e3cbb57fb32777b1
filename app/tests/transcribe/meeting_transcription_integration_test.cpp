// The meeting transcription against the fake whisper-cli and the fake speaker-separation program.
#include "transcribe/meeting_transcription.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/tests/transcribe/transcription_fixture.h"
#include "tests/support/waits.h"
#include "transcribe/processing_job.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::channel;

const std::string kPid = std::to_string(::getpid());

// Raises the stop request when it goes, so a run that a test left early still ends.
struct StopAtEnd {
  std::stop_source& stop;
  ~StopAtEnd() { stop.request_stop(); }
};

// Calls `end` when it goes.
template <class End>
struct EndWith {
  End& end;
  ~EndWith() { end(); }
};

struct Transcribe : ::testing::Test, test::ProgramWithMeeting {
  fs::path temp_root = tmp / "temp";
  fs::path recording = tmp / "rec.wav";
  std::unique_ptr<test::PreparedTools> tools;
  TranscribeOptions options;

  void SetUp() override {
    tools = std::make_unique<test::PreparedTools>(data, tmp.path());
    tools->diarize(Json::parse(R"([{"turns": []}])"));
    options.speakers = local_speaker_tools([](const AppHandle&, const fs::path&) -> std::expected<void, std::string> {
      ADD_FAILURE() << "installer reached";
      return {};
    });
    options.temp_root = temp_root;
    options.poll_period = std::chrono::milliseconds(2);
    id = new_meeting(recording);
  }

  std::string new_meeting(const fs::path& wav, const std::string& language = "auto") {
    auto m = state->library.insert(wav.string(), 1000, language);
    EXPECT_TRUE(m);
    return m->id;
  }
  std::expected<Meeting, std::string> transcribe() { return transcribe_meeting(shell, *state, id, options); }
  // The wav files left anywhere under the temporary root.
  std::vector<std::string> left_over() {
    std::vector<std::string> names;
    if (!fs::exists(temp_root)) return names;
    for (const auto& e : fs::recursive_directory_iterator(temp_root))
      if (e.path().extension() == ".wav") names.push_back(e.path().string());
    return names;
  }
  // The input file names of the whisper-cli runs, with their "-l" values.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& c : tools->whisper_calls()) {
      const auto& argv = c["argv"];
      out.push_back(fs::path(argv[3].get<std::string>()).filename().string() + " " + argv[5].get<std::string>());
    }
    return out;
  }
  bool logged(const std::string& line) {
    auto lines = test::log_lines(data);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string progress(unsigned pct) { return "transcribe-progress {\"meetingId\":\"" + id + "\",\"pct\":" + std::to_string(pct) + "}"; }
  std::string diarize(bool done) {
    return "diarize-progress {\"meetingId\":\"" + id + "\",\"done\":" + (done ? "true" : "false") + "}";
  }
};

TEST_F(Transcribe, MonoRecordingRunsOnceAndTakesTheSpeakersOfTheBestTurns) {
  test::write_recording(recording, {channel(3000, 1000)});
  tools->whisper(Json::parse(R"([{"stderr_lines": ["whisper_print_progress_callback: progress =  40%"],
      "json": {"language": "en", "segments": [[0, 1000, "Hello there."], [5000, 6000, "General Kenobi."],
                                              [10000, 11000, "Nobody spoke here."]]}}])"));
  // The first segment overlaps both of the first two turns by 500 ms: the first turn wins.
  tools->diarize(Json::parse(R"([{"turns": [[0.0, 0.5, 0], [0.5, 1.0, 1], [4.0, 7.0, 1]]}])"));

  auto m = transcribe();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->transcript, "[speaker 1] Hello there.\n[speaker 2] General Kenobi.\n[speaker ] Nobody spoke here.");
  EXPECT_EQ(m->segments, (std::vector<Segment>{{0, 1000, "Hello there.", "1"},
                                               {5000, 6000, "General Kenobi.", "2"},
                                               {10000, 11000, "Nobody spoke here.", ""}}));
  EXPECT_EQ(m->status, "transcribed");
  EXPECT_EQ(m->summary_md, "");
  EXPECT_EQ(m->error, "");
  EXPECT_EQ(m->language, "en");
  EXPECT_EQ(*m, row());
  EXPECT_NE(test::read_file(data / "transcripts" / (id + ".md")).find("General Kenobi."), std::string::npos);
  EXPECT_EQ(test::event_lines(*shell), (std::vector<std::string>{progress(40), diarize(false), diarize(true), progress(100)}));
  EXPECT_EQ(runs(), (std::vector<std::string>{"rec.wav auto"}));
  ASSERT_EQ(tools->diarize_calls().size(), 1u);
  EXPECT_EQ(tools->diarize_calls()[0]["argv"].back(), recording.string());
  EXPECT_TRUE(logged("Speaker labels applied on this PC."));
}

TEST_F(Transcribe, ChannelTest) {
  struct Level {
    int16_t peak, mean;
  };
  struct Case {
    const char* name;
    Level mic, system;
    std::vector<std::string> runs;  // input files in run order
  } cases[] = {
      {"peak 800 and mean 90 are kept", {800, 90}, {800, 90}, {"mic.wav", "system.wav"}},
      {"peak 799 drops", {799, 500}, {2000, 500}, {"system.wav"}},
      {"mean 89 drops", {2000, 89}, {2000, 500}, {"system.wav"}},
      {"100 and 600 keep both, the louder first", {2000, 100}, {2000, 600}, {"system.wav", "mic.wav"}},
      {"601 drops the microphone", {2000, 100}, {2000, 601}, {"system.wav"}},
      {"equal means put the microphone first", {2000, 300}, {2000, 300}, {"mic.wav", "system.wav"}},
      {"system mean 80 runs the microphone only", {2000, 500}, {2000, 80}, {"mic.wav"}},
      // The microphone is dropped for its peak, and its mean still drops the system channel.
      {"a dropped channel's mean still counts", {700, 600}, {2000, 90}, {"rec.wav"}},
      {"both quiet take the whole file", {100, 50}, {100, 50}, {"rec.wav"}},
  };
  tools->whisper(Json::parse(R"([{"input": "mic.wav", "json": {"segments": [[0, 1000, "Words on the left."]]}},
      {"input": "system.wav", "json": {"segments": [[2000, 3000, "Words on the right."]]}},
      {"json": {"segments": [[0, 1000, "Words of both."]]}}])"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tools->whisper_dir / "calls.jsonl");
    fs::remove_all(tools->diarize_dir / "calls.jsonl");
    test::write_recording(recording, {channel(c.mic.peak, c.mic.mean), channel(c.system.peak, c.system.mean)});
    auto m = transcribe();
    ASSERT_TRUE(m) << m.error();
    auto calls = tools->whisper_calls();
    ASSERT_EQ(calls.size(), c.runs.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      const fs::path input = calls[i]["argv"][3].get<std::string>();
      EXPECT_EQ(input.filename(), c.runs[i]);
      const Json& wav = calls[i]["wav"];
      if (input.filename() == "rec.wav") {
        EXPECT_EQ(input, recording);
        EXPECT_EQ(wav["channels"], 2);
        continue;
      }
      // Each stem is mono and holds its own channel.
      EXPECT_EQ(input.parent_path(), temp_root / ("quenlivar-stems-" + kPid));
      EXPECT_EQ(wav["channels"], 1);
      const Level& level = input.filename() == "mic.wav" ? c.mic : c.system;
      EXPECT_NEAR(wav["mean_abs"][0].get<double>(), level.mean, 1.0);
    }
    EXPECT_EQ(left_over(), std::vector<std::string>());
    const bool whole = c.runs[0] == "rec.wav";
    const bool system_ran = std::find(c.runs.begin(), c.runs.end(), "system.wav") != c.runs.end();
    auto diarized = tools->diarize_calls();
    ASSERT_EQ(diarized.size(), whole || system_ran ? 1u : 0u);
    if (whole) {
      EXPECT_EQ(diarized[0]["argv"].back(), recording.string());
      EXPECT_EQ(m->segments, (std::vector<Segment>{{0, 1000, "Words of both.", ""}}));
    } else if (system_ran) {
      // The system channel alone, mono, in the call file, which is gone again.
      EXPECT_EQ(diarized[0]["argv"].back(), (temp_root / ("quenlivar-call-" + kPid + "-" + id + ".wav")).string());
      EXPECT_EQ(diarized[0]["wav"]["channels"], 1);
      EXPECT_NEAR(diarized[0]["wav"]["mean_abs"][0].get<double>(), c.system.mean, 1.0);
    }
  }
}

TEST_F(Transcribe, MicrophoneOnlyLogsLabelsAppliedBetweenTheTwoSeparationEvents) {
  test::write_recording(recording, {channel(2000, 500), channel(2000, 80)});
  tools->whisper(Json::parse(R"([{"stderr_lines": [], "json": {"segments": [[0, 1000, "Just me."]]}}])"));
  std::vector<bool> logged_at_event;
  shell->on_emit = [&](const std::string& name, const Json&) {
    if (name == "diarize-progress") logged_at_event.push_back(logged("Speaker labels applied on this PC."));
  };
  auto m = transcribe();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->transcript, "[mic] Just me.");
  EXPECT_EQ(logged_at_event, (std::vector<bool>{false, true}));
  EXPECT_EQ(tools->diarize_calls().size(), 0u);
  // The stem's own 100, then separation, then the final 100.
  EXPECT_EQ(test::event_lines(*shell), (std::vector<std::string>{progress(100), diarize(false), diarize(true), progress(100)}));
}

TEST_F(Transcribe, TwoChannelsAreLabelledOnlyWhenTheSystemChannelHoldsTwoSpeakers) {
  test::write_recording(recording, {channel(2000, 300), channel(2000, 400)});
  tools->whisper(Json::parse(R"([
      {"input": "system.wav", "stderr_lines": ["progress = 50%"], "json": {"language": "en", "segments": [[0, 1000, "Hi from afar."], [6000, 7000, "Nobody overlaps me."]]}},
      {"input": "mic.wav", "stderr_lines": ["progress = 50%"], "json": {"language": "en", "segments": [[0, 1000, "Hi from here."]]}}])"));
  struct Case {
    const char* turns;
    std::string transcript;
  } cases[] = {
      {R"([[0.0, 1.0, 0], [0.2, 0.4, 1]])",
       "[mic] Hi from here.\n[speaker 1] Hi from afar.\n[system] Nobody overlaps me."},
      {R"([[0.0, 1.0, 0], [6.0, 7.0, 0]])", "[mic] Hi from here.\n[system] Hi from afar.\n[system] Nobody overlaps me."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turns);
    tools->diarize(Json::parse(std::string(R"([{"input": "quenlivar-call-*.wav", "turns": )") + c.turns + "}]"));
    auto m = transcribe();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->transcript, c.transcript);
    EXPECT_EQ(m->language, "en");
  }
  // Louder system first: its half, then the microphone's half, the stems' 100, separation, 100.
  auto events = test::event_lines(*shell);
  events.resize(6);
  EXPECT_EQ(events, (std::vector<std::string>{progress(25), progress(75), progress(100), diarize(false), diarize(true),
                                              progress(100)}));
}

TEST_F(Transcribe, PercentagesAboveAHundredCountAsAHundredInEachHalf) {
  const Json lines = {"progress =  40%", "progress = 120%", "progress = 143%"};
  tools->whisper(Json::array({{{"stderr_lines", lines}, {"json", {{"segments", {{0, 1000, "Hi."}}}}}}}));
  struct Case {
    const char* name;
    std::vector<std::vector<int16_t>> channels;
    std::vector<unsigned> pcts;
  } cases[] = {
      {"one channel", {channel(3000, 1000)}, {40, 100, 100}},
      // Equal means: the microphone's half first, then the system's, the stems' 100, the last 100.
      {"two channels", {channel(2000, 300), channel(2000, 300)}, {20, 50, 70, 100, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_recording(recording, c.channels);
    const size_t earlier = shell->events().size();
    ASSERT_TRUE(transcribe());
    const auto events = shell->events();
    std::vector<unsigned> pcts;
    for (size_t i = earlier; i < events.size(); ++i)
      if (events[i].first == "transcribe-progress") pcts.push_back(events[i].second["pct"].get<unsigned>());
    EXPECT_EQ(pcts, c.pcts);
  }
}

TEST_F(Transcribe, HalfAGigabyteOfStandardErrorWithoutALineBreakDoesNotHoldTheMeeting) {
  test::write_recording(recording, {channel(3000, 1000)});
  // Its percentage stands at the very end of the one 512 MiB line.
  tools->whisper(Json::parse(R"([{"stderr_bytes": 536870912, "stderr_lines": ["progress = 45%"], "sleep_before_exit_ms": 200,
      "json": {"segments": [[0, 1000, "Still here."]]}}])"));
  rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto done = std::async(std::launch::async, [&] { return transcribe(); });
  // A reader that falls behind leaves the program waiting on a full pipe for ever: past the
  // deadline the test fails at once rather than hang the suite.
  if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the transcription did not finish";
    std::fflush(stdout);
    std::_Exit(1);
  }
  auto m = done.get();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->status, "transcribed");
  EXPECT_EQ(m->transcript, "Still here.");
  EXPECT_EQ(test::event_lines(*shell).front(), progress(45));
  rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of peak memory added";
}

TEST_F(Transcribe, LanguageOfTheRunsAndOfTheStoredMeeting) {
  test::write_recording(recording, {channel(2000, 300), channel(2000, 300)});
  struct Case {
    const char* meeting;
    const char* mic_language;
    const char* mic_text;
    const char* system_language;
    std::vector<std::string> runs;
    const char* stored;
  } cases[] = {
      {"auto", "en", "Hello.", "de", {"mic.wav auto", "system.wav en"}, "en"},
      {"auto", "de", "Hallo.", "en", {"mic.wav auto", "system.wav auto"}, "de"},
      {"es", "en", "Hello.", "de", {"mic.wav es", "system.wav es"}, "es"},
      {"fr", "de", "Hallo.", "en", {"mic.wav auto", "system.wav auto"}, "de"},
      {"fr", "", "Hallo.", "", {"mic.wav auto", "system.wav auto"}, "auto"},
      // A channel that heard only noise changes neither the next run's language nor the stored one.
      {"auto", "de", "[Music]", "en", {"mic.wav auto", "system.wav auto"}, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.meeting) + " " + c.mic_language + " " + c.mic_text);
    fs::remove_all(tools->whisper_dir / "calls.jsonl");
    id = new_meeting(recording, c.meeting);
    Json rules = Json::array();
    rules.push_back({{"input", "mic.wav"}, {"json", {{"language", c.mic_language}, {"segments", {{0, 1000, c.mic_text}}}}}});
    rules.push_back({{"input", "system.wav"}, {"json", {{"language", c.system_language}, {"segments", {{2000, 3000, "Hi."}}}}}});
    tools->whisper(rules);
    auto m = transcribe();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(m->language, c.stored);
  }
}

TEST_F(Transcribe, FailuresOfTheToolsAndRunsMarkTheMeeting) {
  test::write_recording(recording, {channel(2000, 300), channel(2000, 300)});
  tools->whisper(Json::parse(R"([{"input": "mic.wav", "json": {"segments": [[0, 1000, "First stem."]]}},
      {"input": "system.wav", "exit": 3}])"));
  auto m = transcribe();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Whisper couldn't transcribe that recording.");
  EXPECT_EQ(row().status, "error");
  EXPECT_EQ(row().error, m.error());
  EXPECT_EQ(row().transcript, "");  // nothing of the first stem
  EXPECT_EQ(left_over(), std::vector<std::string>());
  EXPECT_EQ(tools->diarize_calls().size(), 0u);

  // Neither model nor program: the model's text wins.
  fs::remove(data / "models" / "ggml-small.bin");
  fs::remove(data / "bin" / kWhisperCliName);
  m = transcribe();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Download a Whisper model in Settings before transcribing.");
  EXPECT_EQ(row().status, "error");
  EXPECT_EQ(row().error, m.error());

  // A stems folder that is not ours.
  test::write_file(data / "models" / "ggml-small.bin", "model");
  tools = std::make_unique<test::PreparedTools>(data, tmp.path());
  fs::remove_all(temp_root / ("quenlivar-stems-" + kPid));
  fs::create_symlink(tmp.path(), temp_root / ("quenlivar-stems-" + kPid));
  m = transcribe();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Not a directory (os error 20)");
  EXPECT_EQ(row().error, m.error());
  for (const auto& [name, payload] : shell->events()) EXPECT_EQ(name, "transcribe-progress");

  // Not marked: a meeting that is gone.
  m = transcribe_meeting(shell, *state, "no-such-meeting", options);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "That meeting is no longer on this PC.");
}

TEST_F(Transcribe, AWhisperRunPastItsBoundFailsTheJobLikeAnyFailedRun) {
  test::write_recording(recording, {channel(3000, 1000)});
  tools->whisper(Json::parse(R"([{"hang": true}])"));
  // One second of allowance, and nothing for the recording's length: enough for a loaded machine
  // to start the fake and let it log its call before the bound ends it.
  options.whisper_time_bound = {1s, 0};
  state->processing.lock()->insert(id);
  ProcessingSteps steps;
  steps.transcribe = [&](const AppHandle& app, AppState& st, const std::string& which, const std::stop_token& stop) {
    TranscribeOptions o = options;
    o.stop = stop;
    return transcribe_meeting(app, st, which, o);
  };
  process_meeting(shell, id, steps);

  EXPECT_EQ(row().status, "error");
  EXPECT_EQ(row().error, kWhisperTooLongText);
  EXPECT_EQ(test::log_lines(data).back(), "Processing failed for " + id + ": " + kWhisperTooLongText);
  EXPECT_EQ(test::event_lines(*shell).back().substr(0, 16), "meeting-updated ");
  EXPECT_FALSE(state->processing.lock()->contains(id));
  EXPECT_TRUE(test::wait_process_end(tools->whisper_calls().at(0)["pid"].get<pid_t>(), test::deadline_in(5s)));
}

TEST_F(Transcribe, SpeakerToolsMissingAreInstalledFirst) {
  test::write_recording(recording, {channel(3000, 1000)});
  tools->whisper(Json::parse(R"([{"stderr_lines": [], "json": {"segments": [[0, 1000, "One."], [5000, 6000, "Two."]]}}])"));
  tools->diarize(Json::parse(R"([{"turns": [[0.0, 1.0, 0], [5.0, 6.0, 1]]}])"));
  fs::remove(segmentation_model_path(data));
  struct Case {
    const char* name;
    std::string error;  // of the installer; empty: it succeeds
    std::string transcript;
    std::string last_log;
  } cases[] = {
      {"download fails", "Couldn't reach the server.", "One. Two.",
       "Speaker tools could not download; keeping the unlabeled transcript. Couldn't reach the server."},
      {"download works", "", "[speaker 1] One.\n[speaker 2] Two.", "Speaker labels applied on this PC."},
  };
  const std::string downloaded = R"(model-download {"name":"speakers","pct":100,"done":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.speakers.install = [&](const AppHandle& app, const fs::path& folder) -> std::expected<void, std::string> {
      EXPECT_EQ(folder, data);
      if (!c.error.empty()) return std::unexpected(c.error);
      app->emit("model-download", Json::parse(R"({"name":"speakers","pct":100,"done":true})"));
      test::write_file(segmentation_model_path(data), "");
      return {};
    };
    id = new_meeting(recording);
    auto m = transcribe();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->transcript, c.transcript);
    // Without tools no separation is reported at all.
    const std::vector<std::string> expected =
        c.error.empty() ? std::vector<std::string>{downloaded, diarize(false), diarize(true), progress(100)}
                        : std::vector<std::string>{progress(100)};
    auto events = test::event_lines(*shell);
    if (!c.error.empty()) {
      for (const auto& e : events) EXPECT_FALSE(e.starts_with("diarize-progress")) << e;
    }
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(events.end() - static_cast<long>(expected.size()), events.end()), expected);
    auto lines = test::log_lines(data);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Downloading speaker tools on this PC.");
    EXPECT_EQ(lines.back(), c.last_log);
  }
}

// A meeting id read from a library copied in or edited by hand may be any text. The call file
// made of it stays in the temporary folder, even where a folder there bears the start of such an
// id, so a file of the user's that the id leads to is neither replaced nor removed; and an id
// longer than a file name still gets the call's speakers.
TEST_F(Transcribe, TheCallFileStaysInTheTemporaryFolderWhateverTheMeetingsId) {
  test::write_recording(recording, {channel(2000, 300), channel(2000, 400)});
  tools->whisper(Json::parse(R"([{"input": "system.wav", "json": {"segments": [[0, 1000, "Over the line."]]}},
      {"input": "mic.wav", "json": {"segments": [[2000, 3000, "Right here."]]}}])"));
  tools->diarize(Json::parse(R"([{"turns": [[0.0, 1.0, 0], [0.5, 0.6, 1]]}])"));
  const fs::path users = tmp / "victim.wav";
  test::write_file(users, "the user's own");
  fs::create_directories(temp_root / ("quenlivar-call-" + kPid + "-x"));
  for (const std::string odd : {std::string("x/../../victim"), std::string(300, 'a')}) {
    SCOPED_TRACE(odd.substr(0, 16));
    {
      auto db = state->library.connection_for_tests();
      const std::string sql = "UPDATE meetings SET id = '" + odd + "' WHERE id = '" + id + "'";
      ASSERT_EQ(sqlite3_exec(db->get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    id = odd;
    auto m = transcribe();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->transcript, "[speaker 1] Over the line.\n[mic] Right here.");
    EXPECT_EQ(test::read_file(users), "the user's own");
    EXPECT_EQ(left_over(), std::vector<std::string>());
  }
}

TEST_F(Transcribe, SeparationFailuresKeepTheUnlabeledTranscript) {
  test::write_recording(recording, {channel(2000, 300), channel(2000, 400)});
  tools->whisper(Json::parse(R"([{"input": "system.wav", "json": {"segments": [[0, 1000, "Over the line."]]}},
      {"input": "mic.wav", "json": {"segments": [[2000, 3000, "Right here."]]}}])"));
  tools->diarize(Json::parse(R"([{"exit": 1}])"));
  const fs::path call = temp_root / ("quenlivar-call-" + kPid + "-" + id + ".wav");
  const std::string unlabeled = "[system] Over the line.\n[mic] Right here.";

  auto m = transcribe();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->transcript, unlabeled);
  EXPECT_EQ(test::log_lines(data).back(),
            "Speaker separation failed; keeping the unlabeled transcript. Speaker separation ran but did not label anyone.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(call)));

  // Somebody else's entry at the call file's name is neither followed, written nor removed.
  tools->diarize(Json::parse(R"([{"turns": [[0.0, 1.0, 0], [0.5, 0.6, 1]]}])"));
  fs::create_directories(call);
  m = transcribe();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->transcript, unlabeled);
  EXPECT_EQ(test::log_lines(data).back(),
            "Speaker separation failed; keeping the unlabeled transcript. File exists (os error 17)");
  EXPECT_TRUE(fs::is_directory(call));
  fs::remove(call);
  if (::geteuid() == 0) {
    test::write_file(call, "theirs");
    ASSERT_EQ(::chown(call.c_str(), 65534, 65534), 0);
    m = transcribe();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->transcript, unlabeled);
    EXPECT_EQ(test::log_lines(data).back(),
              "Speaker separation failed; keeping the unlabeled transcript. File exists (os error 17)");
    EXPECT_EQ(test::read_file(call), "theirs");
    fs::remove(call);
  }

  // A stale file of our own is replaced; a link of ours is removed, not followed.
  const fs::path target = tmp / "target";
  test::write_file(target, "keep");
  fs::create_symlink(target, call);
  m = transcribe();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->transcript, "[speaker 1] Over the line.\n[mic] Right here.");
  EXPECT_EQ(test::read_file(target), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(call)));

  // A program that prints without bound: its turns are not used, and its text is logged.
  tools->diarize(Json::parse(R"([{"extra_stdout_bytes": 40000000, "turns": [[0.0, 1.0, 0], [0.5, 0.6, 1]]}])"));
  m = transcribe();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->transcript, unlabeled);
  EXPECT_EQ(test::log_lines(data).back(),
            "Speaker separation failed; keeping the unlabeled transcript. Speaker separation's output is too large to read.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(call)));
}

TEST_F(Transcribe, ConcurrentTwoChannelMeetingsHearOnlyTheirOwnAudio) {
  // Every run's text tells the loudness of the file it was given, and runs take a while.
  tools->whisper(Json::parse(R"([
      {"input": "mic.wav", "sleep_before_exit_ms": 200, "json": {"segments": [[0, 1000, "mic {mean}"]]}},
      {"input": "system.wav", "sleep_before_exit_ms": 200, "json": {"segments": [[2000, 3000, "system {mean}"]]}}])"));
  const fs::path a_wav = tmp / "a.wav", b_wav = tmp / "b.wav";
  test::write_recording(a_wav, {channel(1000, 1000), channel(2000, 2000)});
  test::write_recording(b_wav, {channel(3000, 3000), channel(4000, 4000)});
  const std::string a = new_meeting(a_wav), b = new_meeting(b_wav);
  // Both at once, on any computer.
  TranscriptionTurns two_at_once(test::cores_only(8));
  options.turns = &two_at_once;
  std::expected<Meeting, std::string> got_a, got_b;
  std::thread ta([&] { got_a = transcribe_meeting(shell, *state, a, options); });
  std::thread tb([&] { got_b = transcribe_meeting(shell, *state, b, options); });
  ta.join();
  tb.join();
  ASSERT_TRUE(got_a) << got_a.error();
  ASSERT_TRUE(got_b) << got_b.error();
  EXPECT_EQ(got_a->transcript, "[mic] mic 1000\n[system] system 2000");
  EXPECT_EQ(got_b->transcript, "[mic] mic 3000\n[system] system 4000");
  EXPECT_EQ(left_over(), std::vector<std::string>());
}

// One at a time: a second meeting waits while the first one's run goes wrong in any way, and
// then has its turn.
TEST_F(Transcribe, TheTurnIsHandedOnHoweverTheRunEnds) {
  struct Case {
    const char* name;
    Json rule;
    RunBound bound;
    bool deleted;  // the first meeting is deleted while its run hangs
    std::string error;
  } cases[] = {
      {"a failing run", Json::parse(R"({"exit": 3})"), kWhisperTimeBound, false,
       "Whisper couldn't transcribe that recording."},
      // See AWhisperRunPastItsBoundFailsTheJobLikeAnyFailedRun.
      {"a hung run ended at its bound", Json::parse(R"({"hang": true})"), {1s, 0}, false, kWhisperTooLongText},
      {"a hung run whose meeting is deleted", Json::parse(R"({"hang": true})"), kWhisperTimeBound, true,
       kWhisperStoppedText},
  };
  TranscriptionTurns turns(test::cores_only(4));
  options.turns = &turns;
  const fs::path next_wav = tmp / "next.wav";
  test::write_recording(recording, {channel(3000, 1000)});
  test::write_recording(next_wav, {channel(3000, 1000)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tools->whisper_dir / "calls.jsonl");
    // Held until the second meeting waits, then the case's end.
    test::Gate gate(tmp / (std::string(c.name) + " gate"));
    Json first = c.rule;
    first["input"] = "rec.wav";
    first["stderr_lines"] = gate.held();
    tools->whisper(Json::array({first, Json::parse(R"({"json": {"segments": [[0, 1000, "Next."]]}})")}));
    const std::string one = new_meeting(recording), two = new_meeting(next_wav);
    std::stop_source deletion;
    TranscribeOptions first_options = options;
    first_options.stop = deletion.get_token();
    first_options.whisper_time_bound = c.bound;
    auto ran_first = std::async(std::launch::async, [&] { return transcribe_meeting(shell, *state, one, first_options); });
    const pid_t pid = test::first_fake_pid(tools->whisper_dir);
    ASSERT_GT(pid, 0);
    auto ran_second = std::async(std::launch::async, [&] { return transcribe_meeting(shell, *state, two, options); });
    const test::OpenAtEnd open_at_end{gate};
    // A hung run that the test left early still ends, and gives its turn to the second.
    const StopAtEnd stop_at_end{deletion};
    ASSERT_TRUE(turns.await_waiting(1));
    gate.open();
    if (c.deleted) deletion.request_stop();

    ASSERT_EQ(ran_first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ran_first.get(), std::unexpected(c.error));
    ASSERT_EQ(ran_second.wait_for(20s), std::future_status::ready);
    auto second = ran_second.get();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->transcript, "Next.");
    auto calls = tools->whisper_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(fs::path(calls[1]["argv"][3].get<std::string>()).filename(), "next.wav");
    EXPECT_EQ(turns.running(), 0u);
  }
}

// A run tells its turn of each tool it starts, so what the tool holds is no longer counted as
// still to come: with memory for one and a half runs left once the first meeting's tool has
// started (ten runs' worth when the batch began), a second meeting starts while the first one's
// whisper-cli, or its speaker tool, holds its model, instead of waiting until the first is done.
TEST_F(Transcribe, ARunsToolCountsAsHoldingItsModel) {
  struct Case {
    const char* held;  // the first meeting's tool held part-way
    bool in_whisper;
  } cases[] = {{"whisper-cli", true}, {"speaker separation", false}};
  const fs::path next_wav = tmp / "next.wav";
  test::write_recording(recording, {channel(3000, 1000)});
  test::write_recording(next_wav, {channel(3000, 1000)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    fs::remove(tools->whisper_dir / "calls.jsonl");
    fs::remove(tools->diarize_dir / "calls.jsonl");
    test::Gate gate(tmp / (std::string(c.held) + " gate"));
    Json whisper = Json::parse(R"([{"input": "rec.wav", "json": {"segments": [[0, 1000, "First."]]}},
                                   {"json": {"segments": [[0, 1000, "Next."]]}}])");
    Json diarize = Json::parse(R"([{"input": "rec.wav", "turns": [[0.0, 1.0, 0]]}, {"turns": [[0.0, 1.0, 0]]}])");
    if (c.in_whisper) whisper[0]["stderr_lines"] = gate.held();
    else diarize[0]["raw_lines"] = gate.held();
    tools->whisper(whisper);
    tools->diarize(diarize);

    // Every tool a run tells of holds a whole run's worth.
    std::mutex m;
    std::set<pid_t> asked;
    std::atomic<uint64_t> available{10 * kSmallRunBytes};
    TranscriptionTurns::Readings readings = test::cores_only(16);
    readings.available_memory = [&] { return std::optional<uint64_t>(available.load()); };
    readings.tool_memory = [&](pid_t pid) {
      std::lock_guard lock(m);
      asked.insert(pid);
      return std::optional<uint64_t>(kSmallRunBytes);
    };
    TranscriptionTurns turns(readings);
    options.turns = &turns;
    const std::string one = new_meeting(recording), two = new_meeting(next_wav);
    auto ran_first = std::async(std::launch::async, [&] { return transcribe_meeting(shell, *state, one, options); });
    const test::OpenAtEnd open_at_end{gate};
    const pid_t tool = test::first_fake_pid(c.in_whisper ? tools->whisper_dir : tools->diarize_dir);
    ASSERT_GT(tool, 0);
    available = kSmallRunBytes + kSmallRunBytes / 2;

    auto ran_second = std::async(std::launch::async, [&] { return transcribe_meeting(shell, *state, two, options); });
    ASSERT_EQ(ran_second.wait_for(20s), std::future_status::ready) << "the second waits for the first";
    auto second = ran_second.get();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(ran_first.wait_for(0s), std::future_status::timeout);
    {
      std::lock_guard lock(m);
      EXPECT_TRUE(asked.contains(tool)) << "the turns never heard of the first meeting's tool";
    }
    gate.open();
    ASSERT_EQ(ran_first.wait_for(20s), std::future_status::ready);
    auto first = ran_first.get();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(turns.running(), 0u);
  }
}

// A run's bound counts from the run's own start: a long wait for its turn before it does not cut
// the run short.
TEST_F(Transcribe, AWaitForATurnDoesNotCountAgainstTheRunsBound) {
  test::write_recording(recording, {channel(3000, 1000)});
  tools->whisper(Json::parse(R"([{"json": {"segments": [[0, 1000, "In time."]]}}])"));
  TranscriptionTurns turns(test::cores_only(4));
  options.turns = &turns;
  ManualClock clock(ManualClock::Sleeps::wait);
  options.clock = &clock;
  options.whisper_time_bound = {1h, 0};

  std::stop_source stop;
  options.stop = stop.get_token();
  auto held = turns.take({}, kSmallRunBytes);
  auto running = std::async(std::launch::async, [&] { return transcribe(); });
  // A test left early lets the run go: stopped, and its polls no longer wait for the clock.
  const auto let_go = [&] {
    stop.request_stop();
    held = {};
    clock.set_sleeps(ManualClock::Sleeps::advance);
    clock.advance(options.poll_period);
  };
  const EndWith end_with{let_go};
  ASSERT_TRUE(turns.await_waiting(1));
  clock.advance(2h);
  held = {};
  // The run polls its program on the clock: moved on a poll at a time until the run ends, an hour
  // of it would take far longer than the program needs.
  while (running.wait_for(0s) != std::future_status::ready)
    if (clock.await_waiting(1, ManualClock::SteadyTime::min(), 100ms)) clock.advance(options.poll_period);
  auto m = running.get();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->transcript, "In time.");
}

}  // namespace
}  // namespace qv
