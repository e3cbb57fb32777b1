// Speed of the meeting library at a realistic size: 10,000 meetings of about 8,000 spoken words
// each, with segments and, for half of them, notes. The library is built once (a minute or so) and
// kept under build/bench-data for later runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app_state.h"
#include "core/library.h"
#include "core/meetings.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr int kMeetings = 10'000;
constexpr int kWordsPerMeeting = 8'000;

// splitmix64: the same text on every machine and run.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Everyday meeting speech, most frequent first.
const std::vector<std::string> kWords = [] {
  const char* text =
      "the to and I we that a of it you is so in this for on be have just think like we're yeah know "
      "can do what but not are with if they was about going at right there that's it's one get all "
      "okay um uh maybe also need then would more some next week because here from time go make "
      "people really see how an them us our when want thing which team will or out up now could "
      "should work first other new just good let's look little bit any actually back these those "
      "still last way sure point make sense question said say take those things probably lot kind "
      "done something already into well over where why who much only two three four five day "
      "today tomorrow monday friday meeting call update plan review project customer product release "
      "feature design data report number numbers budget cost price sales marketing support issue "
      "issues bug fix test testing version server client users user account email document draft "
      "schedule deadline timeline quarter month year goal goals priority priorities risk risks "
      "decision decide agree agreed follow action item items owner status progress blocked help "
      "team's everyone anyone someone together talk discuss discussed share screen slide slides "
      "page numbers hiring interview contract legal finance invoice payment vendor partner launch "
      "campaign website mobile app dashboard metrics growth revenue churn feedback survey research "
      "roadmap scope estimate hours days weeks sprint backlog ticket tickets merge deploy production "
      "staging database migration security privacy audit compliance training onboarding office remote "
      "travel conference demo prototype pilot rollout support process policy approval sign handoff";
  std::vector<std::string> words;
  std::string w;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!w.empty()) words.push_back(w);
      w.clear();
      if (!*p) break;
    } else {
      w += *p;
    }
  }
  return words;
}();

// Names of projects and people: each meeting mentions a few, each name about 1 % of meetings.
std::string topic_name(size_t n) {
  static const char* a[] = {"kes", "mar", "tol", "ven", "dri", "sal", "quo", "bra", "fen", "lum"};
  static const char* b[] = {"tor", "ani", "vel", "dok", "ira", "bes", "une", "oth", "ask", "ely"};
  return std::string(a[n % 10]) + b[(n / 10) % 10];
}

// Zipf-like choice: low ranks far more often.
const std::string& common_word(Rng& r) {
  size_t x = r.below(kWords.size());
  return kWords[r.below(x + 1)];
}

struct Generated {
  std::string transcript;
  std::vector<Segment> segments;
  std::string notes;
};

Generated generate_meeting(int index) {
  Rng r{static_cast<uint64_t>(index) * 7919 + 1};
  const size_t topics[3] = {r.below(100), r.below(100), r.below(100)};
  Generated g;
  g.transcript.reserve(kWordsPerMeeting * 6);
  uint64_t ms = 0;
  int words = 0;
  while (words < kWordsPerMeeting) {
    // One segment: a sentence or two of 8 to 24 words.
    Segment s;
    s.start_ms = ms;
    const int n = 8 + static_cast<int>(r.below(17));
    for (int i = 0; i < n; ++i) {
      std::string w = r.below(60) == 0 ? topic_name(topics[r.below(3)])
                      : r.below(80) == 0 ? std::to_string(r.below(1000))
                                         : common_word(r);
      if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      if (!s.text.empty()) s.text += ' ';
      s.text += w;
      if (i + 1 < n && r.below(12) == 0) s.text += ',';
    }
    s.text += r.below(6) == 0 ? "?" : ".";
    ms += 350 * static_cast<uint64_t>(n);
    s.end_ms = ms;
    s.speaker = std::to_string(1 + r.below(4));
    if (!g.transcript.empty()) g.transcript += ' ';
    g.transcript += s.text;
    g.segments.push_back(std::move(s));
    words += n;
  }
  if (index % 2 == 0) {
    g.notes = "## Summary\n\nThe team discussed " + topic_name(topics[0]) + " and " + topic_name(topics[1]) +
              ".\n\n## Action items\n\n";
    for (int i = 0; i < 8; ++i) g.notes += "- " + common_word(r) + " " + common_word(r) + " " + common_word(r) + "\n";
  }
  return g;
}

struct Fixture {
  std::shared_ptr<test::FakeShell> shell;
  std::unique_ptr<AppState> state;
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
}

std::unique_ptr<AppState> open_state(const fs::path& dir, std::shared_ptr<test::FakeShell> shell) {
  auto db = open_library(dir);
  if (!db) throw std::runtime_error(db.error());
  return std::make_unique<AppState>(std::move(*db), std::move(shell), dir);
}

// The big library, built through the program's own insert and store, in one transaction.
AppState& big_library() {
  static Fixture f = [] {
    const fs::path dir = test::build_dir() / "bench-data" / "library-10000x8000-v1";
    const fs::path done = dir / "complete";
    Fixture fx;
    fx.shell = std::make_shared<test::FakeShell>(dir);
    if (!fs::exists(done)) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      std::fprintf(stderr, "Building the benchmark library in %s ...\n", dir.c_str());
      fx.state = open_state(dir, fx.shell);
      exec(fx.state->library.lock()->get(), "BEGIN");
      for (int i = 0; i < kMeetings; ++i) {
        auto m = insert_meeting(fx.state->library, fx.state->data_dir, "/bench/recordings/" + std::to_string(i) + ".wav", 3'600'000);
        if (!m) throw std::runtime_error(m.error());
        Generated g = generate_meeting(i);
        auto lib = fx.state->library.lock();
        auto stored = store_meeting_text(lib->get(), m->id, g.transcript, g.segments, g.notes, "ready");
        if (!stored) throw std::runtime_error(stored.error());
      }
      exec(fx.state->library.lock()->get(), "COMMIT");
      exec(fx.state->library.lock()->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
      test::write_file(done, "");
    } else {
      fx.state = open_state(dir, fx.shell);
    }
    return fx;
  }();
  return *f.state;
}

void BM_ListMeetings(benchmark::State& st, std::optional<std::string> query) {
  AppState& state = big_library();
  size_t found = 0;
  for (auto _ : st) {
    auto list = list_meetings(state.library, query);
    if (!list) {
      st.SkipWithError(list.error().c_str());
      return;
    }
    found = list->size();
    benchmark::DoNotOptimize(list->data());
  }
  st.counters["meetings_found"] = static_cast<double>(found);
}

BENCHMARK_CAPTURE(BM_ListMeetings, query_one_name, std::optional<std::string>("kestor"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListMeetings, query_two_words, std::optional<std::string>("marani budget"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListMeetings, query_no_match, std::optional<std::string>("zeppelin"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListMeetings, query_common_word, std::optional<std::string>("deadline"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListMeetings, no_query_all, std::nullopt)->Unit(benchmark::kMillisecond);

// Inserting new meetings into a small library: one commit each, as after a recording.
void BM_InsertMeeting(benchmark::State& st) {
  test::TempDir dir;
  auto state = open_state(dir.path(), std::make_shared<test::FakeShell>(dir.path()));
  for (auto _ : st) {
    auto m = insert_meeting(state->library, state->data_dir, "/bench/recordings/x.wav", 1000);
    benchmark::DoNotOptimize(m);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_InsertMeeting)->Unit(benchmark::kMicrosecond);

// Storing a full transcript (8,000 words with segments) as the processing job does.
void BM_StoreMeetingText(benchmark::State& st) {
  test::TempDir dir;
  auto state = open_state(dir.path(), std::make_shared<test::FakeShell>(dir.path()));
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(insert_meeting(state->library, state->data_dir, "/x.wav", 1)->id);
  const Generated g = generate_meeting(1);
  size_t i = 0;
  for (auto _ : st) {
    auto lib = state->library.lock();
    auto r = store_meeting_text(lib->get(), ids[i++ % ids.size()], g.transcript, g.segments, g.notes, "ready");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * g.transcript.size()));
}
BENCHMARK(BM_StoreMeetingText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
