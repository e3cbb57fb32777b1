/*
 * Tests how meeting notes are written: how chunk_transcript cuts a transcript, the prompt texts
 * for each language, and write_meeting_notes run end to end against an in-process fake engine. The
 * Notes fixture builds the app state on a fake shell, points the engine address at the fake,
 * inserts one meeting, turns notes on and stores a short transcript. Each test queues scripted
 * engine replies, calls write_meeting_notes, and then checks the returned meeting, the stored row,
 * the bodies sent to /api/generate and the events the page received. Some tests use threads,
 * promises and an SQLite update hook to fix an order. That order is the settings being read before
 * the library is locked, a deletion racing the notes copy, or pieces reaching the page while the
 * engine waits.
 */
#include "notes/meeting_notes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <string_view>

#include "common/file_lock.h"
#include "core/engine_address.h"
#include "core/meeting_files.h"
#include "common/files.h"
#include "common/text.h"
#include "core/settings.h"
#include "notes/engine_client.h"
#include "notes/notes_prompts.h"
#include "notes/piece_batcher.h"
#include "app_state.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::generate_answer;

// Returns n copies of unit joined together, or an empty string when n is 0.
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The cut counts code points, not bytes. Each "é" is two UTF-8 bytes, so 12000 of them are 24000
// bytes but only 12000 code points. 12000 + 2 + 11998 is exactly 24000 and stays whole, while
// 24001 is cut at the blank line, and the "\n\n" between the parts is dropped. A run with no blank
// line is never cut, whatever its length.
TEST(ChunkTranscript, CountsCodePointsAndCutsAtBlankLines) {
  // This is 12000 code points, half of the 24000 that one part may hold.
  const std::string a = repeat("é", 12000);
  struct Case {
    const char* name;
    std::string transcript;
    std::vector<std::string> parts;
  } cases[] = {
      {"24000 accented characters stay whole", a + "\n\n" + repeat("é", 11998), {a + "\n\n" + repeat("é", 11998)}},
      {"24001 are cut", a + "\n\n" + repeat("é", 11999), {a, repeat("é", 11999)}},
      {"no blank line stays whole", repeat("x", 30000), {repeat("x", 30000)}},
      {"a part may reach 12002", repeat("a", 5000) + "\n\n" + repeat("b", 7000) + "\n\n" + repeat("c", 12001),
       {repeat("a", 5000) + "\n\n" + repeat("b", 7000), repeat("c", 12001)}},
      {"leading empty pieces vanish, inner ones keep their blank line",
       "\n\n\n\n" + repeat("a", 12000) + "\n\n\n\n" + repeat("b", 12000),
       {repeat("a", 12000) + "\n\n", repeat("b", 12000)}},
      {"only blank lines", repeat("\n", 24002), {repeat("\n", 24002)}},
  };
  // EXPECT_TRUE on == reports only the case name and part index on failure, instead of printing
  // both strings of tens of thousands of characters.
  for (const auto& c : cases) {
    auto parts = chunk_transcript(c.transcript);
    ASSERT_EQ(parts.size(), c.parts.size()) << c.name;
    for (size_t i = 0; i < parts.size(); ++i) EXPECT_TRUE(parts[i] == c.parts[i]) << c.name << " part " << i;
  }
}

// Only "en" and "es" have texts of their own, and any other value gets the same 734/172-byte
// texts. Those values include "auto", "fr", the uppercase "ES" and the empty string, so the match
// is case-sensitive. Every system prompt has eight lines with no trailing newline and contains an
// em dash after a colon.
TEST(NotesPrompts, ThreeTextsEach) {
  struct Case {
    const char* language;
    size_t system_bytes;
    size_t merge_bytes;
  } cases[] = {{"en", 639, 173}, {"es", 693, 177}, {"auto", 734, 172}, {"fr", 734, 172}, {"ES", 734, 172}, {"", 734, 172}};
  for (const auto& c : cases) {
    const std::string_view system = notes_system_prompt(c.language);
    EXPECT_EQ(system.size(), c.system_bytes) << c.language;
    EXPECT_EQ(merge_instruction(c.language).size(), c.merge_bytes) << c.language;
    EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 7) << c.language;
    EXPECT_FALSE(system.ends_with('\n'));
    EXPECT_NE(system.find(": \u2014\""), std::string_view::npos) << c.language;
  }
}

struct Notes : ::testing::Test {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  AppState* state = nullptr;
  fake::InProcessEngine engine;
  std::string id;

  void SetUp() override {
    ASSERT_TRUE(setup_app(shell));
    state = shell->state();
    // Every engine request in the fixture goes to the in-process fake, never to a real local
    // model.
    state->engine_address.set_override(engine.url());
    // Inserts the one meeting that every test works on, and keeps its id.
    auto m = state->library.insert((data / "recordings" / "a.wav").string(), 1000, "auto");
    ASSERT_TRUE(m);
    id = m->id;
    // Notes are on before each test. Tests that need them off or unset call notes() again.
    notes(true);
    set_transcript("[mic] Hello.\n\n[system] Hi.", "en");
  }

  // Passing std::nullopt leaves summaries unset, which the notes treat like off, as
  // NothingIsSentWithNotesOffOrABlankTranscript shows.
  void notes(std::optional<bool> on) {
    Settings s = default_settings();
    s.summaries = on;
    s.llm_model = "qwen-test";
    ASSERT_TRUE(state->settings.write(s));
  }
  void set_transcript(const std::string& text, const std::string& language,
                      std::vector<Segment> segments = {{0, 1000, "Hello.", "mic"}}) {
    // Stores the text with status "transcribed", the state that write_meeting_notes starts from.
    ASSERT_TRUE(state->library.store_text(id, text, segments, "", "transcribed"));
    ASSERT_TRUE(state->library.set_language(id, language));
  }
  Meeting row() {
    return *state->library.read(id);
  }
  void answer(std::vector<std::string> pieces) {
    // Queues one generate reply streaming these pieces. The fake consumes its queued replies in
    // order, one per request.
    engine->edit([&](fake::Scenario& s) { s.generate.push_back(generate_answer(pieces)); });
  }
  std::vector<nlohmann::json> sent() {
    std::vector<nlohmann::json> out;
    // Parses the JSON body of every request made to /api/generate so far, in the order they were
    // sent.
    for (const auto& r : engine->requests_to("/api/generate")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell->events()) out.push_back(name + " " + dump_json(payload));
    return out;
  }
  std::string token(const std::string& t, bool done = false) {
    // The page's streaming event; done=true with an empty token is the closing event.
    return "summary-token " + dump_json(Json{{"done", done}, {"meetingId", id}, {"token", t}});
  }
  std::string status(int i, int n) {
    return "summary-status " + dump_json(Json{{"meetingId", id},
                                              {"message", "Summarizing part " + std::to_string(i) + " of " +
                                                              std::to_string(n) + "."}});
  }
};

// settings.json as a named pipe is no file to read: the notes take the defaults at once (notes
// off) and touch nothing, instead of waiting for a writer while the page waits for them.
TEST_F(Notes, ASettingsFileThatIsNoFileKeepsNothingWaiting) {
  // Replaces settings.json with a FIFO, whose open for reading would block until some writer
  // appears.
  const fs::path file = data / "settings.json";
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const Meeting before = row();
  // Runs on its own thread so that a blocking open cannot hang the test thread itself.
  auto notes = std::async(std::launch::async, [&] { return write_meeting_notes(shell, *state, id); });
  const bool answered = notes.wait_for(20s) == std::future_status::ready;
  // A reader stuck on the pipe gets a writer and its end, so the test ends either way.
  if (!answered) UniqueFd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(answered) << "the notes waited for a writer of settings.json";
  // The notes fall back to default settings, where notes are off, and the meeting row stays
  // byte-for-byte as it was.
  auto m = notes.get();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "notes_off");
  EXPECT_EQ(row(), before);
}

// The settings are read before the library lock is taken: while the test holds their read, a
// listing and a read of this very meeting still answer, and the notes go on once it is let go.
TEST_F(Notes, ASettingsReadThatIsHeldHoldsUpNoLibraryCommand) {
  answer({"## Notes"});
  std::promise<void> reading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto notes = std::async(std::launch::async, [&] {
    // The last argument replaces the settings loader. This one signals that reading began, blocks
    // until the test releases it, and then loads normally.
    return write_meeting_notes(shell, *state, id, {}, [&](const fs::path& dir) {
      reading.set_value();
      released.wait();
      return load_settings(dir);
    });
  });
  bool answered = false;
  const bool began = reading.get_future().wait_for(20s) == std::future_status::ready;
  if (began) {
    // If write_meeting_notes held the library lock while reading settings, both of these calls
    // would block until release and miss the 10 s wait.
    auto listed = std::async(std::launch::async, [&] { return state->library.list(std::nullopt); });
    auto read = std::async(std::launch::async, [&] { return state->library.read(id); });
    answered = listed.wait_for(10s) == std::future_status::ready && read.wait_for(10s) == std::future_status::ready;
    release.set_value();  // before the futures wait for the library, should it be held
    EXPECT_TRUE(listed.get());
    EXPECT_TRUE(read.get());
  } else {
    // Releases the reader even when it never started, so that the notes thread can finish before
    // notes.get().
    release.set_value();
  }
  ASSERT_TRUE(began) << "the notes never read the settings";
  EXPECT_TRUE(answered) << "the library waited for the settings";
  auto m = notes.get();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->summary_md, "## Notes");
}

// The meeting is deleted after its notes are stored and before their copy is written: the copy
// written then does not stay behind. The writer of the copy waits on the test's hold of its
// partial file while the deletion runs, and the library tells when the notes are stored.
TEST_F(Notes, NoCopyOutlivesAMeetingDeletedWhileItWasWritten) {
  answer({"## Notes"});
  const fs::path copy = data / "transcripts" / (id + ".md");
  // Opens the partial file the copy is written through and locks it, so the notes writer stalls
  // there until partial is closed.
  UniqueFd partial(::open(partial_path(copy).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(partial);
  hold_alone_while_writing(partial.get());
  struct Stored {
    int updates = 0;
    std::promise<void> told;
  } stored;
  // The second change of the row: "summarizing" first, then the notes.
  sqlite3_update_hook(
      state->library.connection_for_tests()->get(),
      [](void* arg, int, const char*, const char* table, sqlite3_int64) {
        // The hook fires once per changed row. On the meetings table, the first change sets
        // "summarizing" and the second stores the notes.
        auto* s = static_cast<Stored*>(arg);
        if (std::string_view(table) == "meetings" && ++s->updates == 2) s->told.set_value();
      },
      &stored);

  auto notes = std::async(std::launch::async, [&] { return write_meeting_notes(shell, *state, id); });
  const bool told = stored.told.get_future().wait_for(20s) == std::future_status::ready;
  if (told) {
    // The deletion runs while the writer is still blocked on the partial file, after the notes are
    // already in the row.
    EXPECT_TRUE(delete_meeting(state->library, data, id));
  }
  partial.reset();  // the writer goes on
  ASSERT_TRUE(told) << "the notes were never stored";
  EXPECT_TRUE(notes.get());
  // Clears the hook before stored, which the hook points to, goes out of scope.
  sqlite3_update_hook(state->library.connection_for_tests()->get(), nullptr, nullptr);
  // symlink_status makes a dangling link at that path count as present too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << "the copy came back";
  EXPECT_TRUE(fs::is_empty(data / "transcripts"));
}

TEST_F(Notes, OnePartStreamsAndStoresTrimmedNotes) {
  answer({"\n## Summary\n", "They greeted.\n\n"});
  auto m = write_meeting_notes(shell, *state, id);
  ASSERT_TRUE(m) << m.error();
  // Pieces reach the page verbatim, but the stored notes are trimmed. "\n## Summary\n" + "They
  // greeted.\n\n" becomes "## Summary\nThey greeted.".
  EXPECT_EQ(m->summary_md, "## Summary\nThey greeted.");
  EXPECT_EQ(m->status, "ready");
  EXPECT_EQ(m->error, "");
  EXPECT_EQ(*m, row());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["prompt"], "[mic] Hello.\n\n[system] Hi.");  // no heading for a single part
  EXPECT_EQ(sent()[0]["model"], "qwen-test");
  EXPECT_EQ(events(), (std::vector<std::string>{token("\n## Summary\n"), token("They greeted.\n\n"), token("", true)}));
  EXPECT_NE(test::read_file(data / "transcripts" / (id + ".md")).find("They greeted."), std::string::npos);
}

TEST_F(Notes, ThreePartsAreSummarisedThenMerged) {
  const std::string p1 = repeat("a", 11000), p2 = repeat("b", 11000), p3 = repeat("c", 11000);
  // 33004 code points exceed one part, and joining any two runs would give 22002, past the 12002 a
  // part may reach. So each run of 11000 letters becomes its own part.
  set_transcript(p1 + "\n\n" + p2 + "\n\n" + p3, "en");
  // Each part's request must come after its announcement.
  std::vector<size_t> statuses_at_request;
  for (const char* answer_text : {"Part one\n", "\nPart two", "Part three"}) {
    auto script = generate_answer({answer_text});
    // Records how many page events existed when the engine began each answer. One status event per
    // part must precede its request.
    script.before_write = [&](size_t i) {
      if (i == 0) statuses_at_request.push_back(events().size());
    };
    engine->edit([&](fake::Scenario& s) { s.generate.push_back(std::move(script)); });
  }
  answer({"\n## Summary\n", "Merged.\n"});

  auto m = write_meeting_notes(shell, *state, id);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->summary_md, "## Summary\nMerged.");
  EXPECT_EQ(m->status, "ready");
  EXPECT_EQ(statuses_at_request, (std::vector<size_t>{1, 2, 3}));

  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]["prompt"], "This is part 1 of 3 of one meeting.\n\n" + p1);
  EXPECT_EQ(bodies[1]["prompt"], "This is part 2 of 3 of one meeting.\n\n" + p2);
  EXPECT_EQ(bodies[2]["prompt"], "This is part 3 of 3 of one meeting.\n\n" + p3);
  // The part answers go into the merge prompt untrimmed, joined by "\n\n---\n\n". "Part one\n"
  // followed by "\nPart two" therefore gives three newlines on each side of the rule.
  EXPECT_EQ(bodies[3]["prompt"],
            std::string(merge_instruction("en")) + "\n\nPart one\n\n\n---\n\n\nPart two\n\n---\n\nPart three");
  for (const auto& b : bodies) {
    EXPECT_EQ(b["system"], notes_system_prompt("en"));
    EXPECT_EQ(b["model"], "qwen-test");
  }
  // Part answers are not streamed to the page. Only status events precede the tokens of the merge
  // answer.
  EXPECT_EQ(events(), (std::vector<std::string>{status(1, 3), status(2, 3), status(3, 3), token("\n## Summary\n"),
                                                token("Merged.\n"), token("", true)}));
  EXPECT_NE(test::read_file(data / "transcripts" / (id + ".md")).find("Merged."), std::string::npos);
}

TEST_F(Notes, AFailedPartEndsTheRun) {
  // 12000 + 2 + 12001 = 24003 code points is more than one part, so the transcript is sent as two
  // parts.
  set_transcript(repeat("a", 12000) + "\n\n" + repeat("b", 12001), "en");
  fake::GenerateScript refused;
  refused.status = 500;
  struct Case {
    fake::GenerateScript first;
    std::string error;
  } cases[] = {
      {refused, "The local model refused the request (500 Internal Server Error)."},
      {generate_answer({" ", "\n"}), kEmptySummaryText},
  };
  for (auto& c : cases) {
    engine->edit([&](fake::Scenario& s) {
      // Clears the queue so the unused reply left by the previous case is not taken as this case's
      // first.
      s.generate.clear();
      s.generate.push_back(c.first);
      s.generate.push_back(generate_answer({"never asked for"}));
    });
    const size_t before = sent().size();
    auto m = write_meeting_notes(shell, *state, id);
    EXPECT_EQ(m, std::unexpected(c.error));
    EXPECT_EQ(sent().size(), before + 1) << "the second part is never sent";
    EXPECT_EQ(row().status, "error");
    EXPECT_EQ(row().error, c.error);
  }
  // Across both cases, the page saw status messages and never a token from a part answer.
  for (const auto& e : events()) EXPECT_TRUE(e.starts_with("summary-status ")) << e;
}

TEST_F(Notes, AnEngineThatIsDownLeavesTheMeetingFailed) {
  // Nothing listens on port 1, so the connection fails before any request is answered.
  state->engine_address.set_override("http://127.0.0.1:1");
  EXPECT_EQ(write_meeting_notes(shell, *state, id), std::unexpected(std::string(kEngineDownText)));
  EXPECT_EQ(row().status, "error");
  EXPECT_EQ(row().error, kEngineDownText);
  EXPECT_TRUE(events().empty());
}

TEST_F(Notes, AnEngineThatStreamsEmptyPiecesWithoutEndLeavesTheMeetingFailed) {
  fake::GenerateScript endless;
  // Ten minutes of empty pieces every 10 ms. Only max_duration of 300 ms ends the run, and empty
  // pieces produce no page event.
  endless.flood_ms = 600'000;
  endless.flood_piece = "";
  endless.flood_every_ms = 10;
  engine->edit([&](fake::Scenario& s) { s.generate.push_back(endless); });
  EXPECT_EQ(write_meeting_notes(shell, *state, id, {.max_duration = 300ms}),
            std::unexpected(std::string(kEngineRunawayText)));
  EXPECT_EQ(row().status, "error");
  EXPECT_EQ(row().error, kEngineRunawayText);
  EXPECT_EQ(row().summary_md, "");
  EXPECT_TRUE(events().empty());
}

TEST_F(Notes, NothingIsSentWithNotesOffOrABlankTranscript) {
  struct Case {
    std::optional<bool> notes;
    std::string transcript;
    std::string error;
  } cases[] = {
      {std::nullopt, "Hello.", "notes_off"},
      {false, "Hello.", "notes_off"},
      {true, " \n\u3000\t", "Transcribe the meeting before writing notes."},
  };
  for (const auto& c : cases) {
    notes(c.notes);
    set_transcript(c.transcript, "en");
    EXPECT_EQ(write_meeting_notes(shell, *state, id), std::unexpected(c.error));
    EXPECT_EQ(row().status, "transcribed") << "never left summarizing";
    EXPECT_EQ(row().error, "");
  }
  EXPECT_TRUE(engine->requests().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(Notes, LockAndRowFailures) {
  // An unknown id fails with kMeetingGone. Once the library is marked broken, the notes fail to
  // lock it, and fail_notes still returns the message it was given as its error.
  EXPECT_EQ(write_meeting_notes(shell, *state, "no-such-id"), std::unexpected(std::string(kMeetingGone)));
  state->library.mark_broken();
  EXPECT_EQ(write_meeting_notes(shell, *state, id), std::unexpected(std::string(kLibraryLockFailed)));
  EXPECT_EQ(fail_notes(*state, id, "x"), std::unexpected(std::string("x")));
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(Notes, TheLanguageChoosesTheSystemPrompt) {
  for (const char* language : {"en", "es", "auto", "fr", "ES"}) {
    set_transcript("Hola.", language);
    ASSERT_TRUE(write_meeting_notes(shell, *state, id)) << language;
    const std::string system = sent().back()["system"];
    EXPECT_EQ(system, notes_system_prompt(language)) << language;
    // These are the same byte sizes as in NotesPrompts, checked here on the system text that was
    // actually sent.
    const size_t bytes = std::string_view(language) == "en" ? 639 : std::string_view(language) == "es" ? 693 : 734;
    EXPECT_EQ(system.size(), bytes) << language;
    EXPECT_NE(system.find("\u2014"), std::string::npos) << language;
  }
}

TEST_F(Notes, TheTranscriptReadAfterGenerationIsStored) {
  const std::vector<Segment> changed = {{0, 500, "Changed.", "1"}};
  auto script = generate_answer({"Notes."});
  // While the model writes, no lock is held: the meeting can change meanwhile.
  script.before_write = [&](size_t i) {
    // Runs before the engine's first write, while no library lock is held. The stored meeting must
    // carry this newer transcript, so the row is read again after generation.
    if (i == 0) set_transcript("Changed.", "en", changed);
  };
  engine->edit([&](fake::Scenario& s) { s.generate.push_back(std::move(script)); });
  auto m = write_meeting_notes(shell, *state, id);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->transcript, "Changed.");
  EXPECT_EQ(m->segments, changed);
  EXPECT_EQ(m->summary_md, "Notes.");
  EXPECT_EQ(m->status, "ready");
}

// The engine holds back its next line until the page shows what came before: no piece waits for
// the answer to end. The first piece goes out at once; one held back to be joined with the next
// goes out while the engine is silent.
TEST_F(Notes, PiecesReachThePageWhileTheEngineWaitsForThem) {
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::string shown_before_write_1;
  } cases[] = {
      {"one piece a write",
       {fake::generate_line("first "), fake::generate_line("second"), fake::generate_done_line()},
       "first "},
      {"two pieces in one write",
       {fake::generate_line("first ") + fake::generate_line("second"), fake::generate_done_line()},
       "first second"},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::condition_variable cv;
    std::string shown;
    // Collects the token text the page received and wakes the engine's wait below.
    shell->on_emit = [&](const std::string& name, const Json& payload) {
      if (name != "summary-token") return;
      std::lock_guard<std::mutex> g(mu);
      shown += payload["token"].get<std::string>();
      cv.notify_all();
    };
    bool released_by_page = false;
    fake::GenerateScript script;
    script.writes = c.writes;
    // Before its second write, the engine waits until the page shows what came before. If pieces
    // were held until the answer ended, this would time out after 20 s and leave released_by_page
    // false.
    script.before_write = [&](size_t i) {
      if (i != 1) return;
      std::unique_lock<std::mutex> g(mu);
      released_by_page = cv.wait_for(g, 20s, [&] { return shown == c.shown_before_write_1; });
    };
    engine->edit([&](fake::Scenario& s) { s.generate.push_back(std::move(script)); });
    auto m = write_meeting_notes(shell, *state, id);
    // Cleared before mu, cv and shown go out of scope at the end of this iteration.
    shell->on_emit = nullptr;
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    EXPECT_TRUE(released_by_page) << c.name;
    EXPECT_EQ(m->summary_md, "first second") << c.name;
  }
}

// An engine streaming as fast as it can: the page gets every character in order, in a bounded
// number of events, and the closing event last; past the bound of the notes the run fails.
TEST_F(Notes, AFloodReachesThePageJoinedAndEndsAtTheBound) {
  struct Case {
    const char* name;
    fake::GenerateScript script;
    std::string error;  // empty: the notes are stored
  } cases[2];
  cases[0].name = "20000 pieces at once";
  cases[0].script.flood_pieces = 20000;
  cases[1].name = "an answer without end";
  cases[1].script.flood_ms = 60000;
  cases[1].script.flood_piece = std::string(1000, 'w');
  // 1000-byte pieces for a minute: the run must stop with kNotesTooLongText instead of streaming
  // the whole time.
  cases[1].error = kNotesTooLongText;
  for (auto& c : cases) {
    // Events from the previous case are skipped by count.
    const size_t earlier = shell->events().size();
    engine->edit([&](fake::Scenario& sc) { sc.generate.push_back(c.script); });
    const auto start = std::chrono::steady_clock::now();
    auto m = write_meeting_notes(shell, *state, id);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    std::string streamed;
    size_t tokens = 0;
    auto sent = shell->events();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(earlier));
    for (size_t i = 0; i < sent.size(); ++i) {
      const auto& [name, payload] = sent[i];
      ASSERT_EQ(name, "summary-token") << c.name;
      if (payload["done"] == true) {
        EXPECT_EQ(i + 1, sent.size()) << c.name << ": the closing event comes last";
        continue;
      }
      streamed += payload["token"].get<std::string>();
      ++tokens;
    }
    // At most one event per kPieceEventInterval of elapsed time, plus two for the immediate first
    // piece and the final flush.
    EXPECT_LE(tokens, static_cast<size_t>(elapsed / kPieceEventInterval) + 2) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error();
      EXPECT_EQ(streamed, repeat(c.script.flood_piece, c.script.flood_pieces)) << c.name;
      EXPECT_EQ(m->summary_md, trim_ws(streamed)) << c.name;
      EXPECT_EQ(sent.back().second["done"], true) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error(), c.error) << c.name;
      EXPECT_EQ(row().status, "error");
      EXPECT_EQ(row().error, c.error);
      EXPECT_LE(streamed.size(), kMaxNotesBytes) << c.name;
      // What reached the page before the failure is whole pieces only, all of 'w', and within
      // kMaxNotesBytes.
      EXPECT_EQ(streamed, repeat(c.script.flood_piece, streamed.size() / 1000)) << c.name;
    }
  }
}

TEST_F(Notes, A100MBLineIsNeverStoredAsNotes) {
  fake::GenerateScript huge;
  huge.writes = {fake::generate_line("## Summary\n")};
  // A single stream line of 100,000,000 bytes must end the run with kEngineLineTooLongText, and
  // nothing is stored as notes.
  huge.huge_line_bytes = 100'000'000;
  engine->edit([&](fake::Scenario& sc) { sc.generate.push_back(huge); });
  auto m = write_meeting_notes(shell, *state, id);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), kEngineLineTooLongText);
  EXPECT_EQ(row().status, "error");
  EXPECT_EQ(row().error, kEngineLineTooLongText);
  EXPECT_EQ(row().summary_md, "");
}

TEST_F(Notes, PartialNotesTogetherAreBoundedAsOneAnswer) {
  set_transcript(repeat("a", 12000) + "\n\n" + repeat("b", 12001), "en");
  // Each answer a little over half the bound, in lines well below the line bound.
  const std::vector<std::string> half(5, std::string(kMaxNotesBytes / 10 + 1, 'n'));
  answer(half);
  answer(half);
  answer({"never asked for"});
  auto m = write_meeting_notes(shell, *state, id);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), kNotesTooLongText);
  EXPECT_EQ(sent().size(), 2u) << "no merge request";
  EXPECT_EQ(row().status, "error");
}

}  // namespace
}  // namespace qv
