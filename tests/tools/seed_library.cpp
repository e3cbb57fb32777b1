// Writes meetings into a data folder with the library's own code, so the rows, their triggers and
// full-text index, the JSON form the page sees and the Markdown copies are the real ones. For page
// tests, the gallery and the benchmarks; the program may be running on the same folder.
//
//   seed_library <data folder> <meetings.json>
//   seed_library <data folder> --generated <meetings> <words per meeting>
//
// The JSON file holds a list of meetings, every key optional:
//   createdMs   milliseconds since the epoch (default: now)
//   durationMs  default: the WAV's length, else 0
//   status      default "recorded"; error (text) goes with it
//   transcript, summaryMd, language (default: the settings' transcript language)
//   segments    [{"startMs", "endMs", "text", "speaker"}]
//   wav         {"ms": length, "channels": 1 or 2}: a quiet 440 Hz tone written with the shared
//               WAV writer to recordings/<random>.wav; without it the meeting's wavPath names a
//               file that does not exist
// A meeting with a transcript or notes also gets its Markdown copy in transcripts/.
//
// --generated writes the benchmark library instead: that many one-hour meetings of everyday
// meeting speech, the same text on every machine and run, with segments of four speakers and, for
// every second meeting, notes; in one transaction and without Markdown copies (a library of ten
// thousand meetings is a gigabyte already).
//
// Prints the new ids, one a line, in list order. Exits 1 with a message on any failure.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/recording_format.h"
#include "common/uuid.h"
#include "common/wav_writer.h"
#include "core/export.h"
#include "core/library.h"
#include "core/meeting_library.h"
#include "core/settings.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "seed_library: " << what << "\n";
  std::exit(1);
}

template <class T>
T take(std::expected<T, std::string> result, const std::string& what) {
  if (!result) fail(what + ": " + result.error());
  return std::move(*result);
}

void check(std::expected<void, std::string> result, const std::string& what) {
  if (!result) fail(what + ": " + result.error());
}

void write_wav(const fs::path& path, uint64_t ms, uint16_t channels) {
  auto wav = take(qv::WavWriter::create(path, channels), "WAV " + path.string());
  const uint64_t frames = ms * qv::kRecordingSampleRate / 1000;
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / qv::kRecordingSampleRate;
    const int16_t sample = qv::sample_to_i16(static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 440 * t)));
    for (uint16_t c = 0; c < channels; ++c) check(wav.write_sample(sample), "WAV " + path.string());
  }
  take(wav.finish(), "WAV " + path.string());
}

void set_created(sqlite3* db, const std::string& id, int64_t created_ms) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "UPDATE meetings SET created_ms = ?1 WHERE id = ?2", -1, &raw, nullptr) != SQLITE_OK)
    fail(sqlite3_errmsg(db));
  qv::Statement stmt(raw);
  sqlite3_bind_int64(raw, 1, created_ms);
  sqlite3_bind_text(raw, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) fail(sqlite3_errmsg(db));
}

std::string seed(qv::Library& library, const fs::path& data_dir, const qv::Json& entry) {
  fs::path wav_path = data_dir / "recordings" / (qv::uuid_v4() + ".wav");
  uint64_t duration_ms = 0;
  if (auto wav = entry.find("wav"); wav != entry.end()) {
    duration_ms = wav->value("ms", uint64_t{0});
    fs::create_directories(wav_path.parent_path());
    write_wav(wav_path, duration_ms, wav->value("channels", uint16_t{1}));
  }
  duration_ms = entry.value("durationMs", duration_ms);
  const qv::Meeting inserted =
      take(library.insert(wav_path.string(), duration_ms, qv::load_settings(data_dir).transcript_language), "insert");
  const std::string& id = inserted.id;

  const auto segments = qv::segments_from_text(entry.value("segments", qv::Json::array()).dump());
  const std::string status = entry.value("status", std::string("recorded"));
  check(library.store_text(id, entry.value("transcript", std::string()), segments,
                           entry.value("summaryMd", std::string()), status),
        "store");
  check(library.write_status(id, status, entry.value("error", std::string())), "status");
  if (entry.contains("language")) check(library.set_language(id, entry["language"].get<std::string>()), "language");
  if (entry.contains("createdMs")) set_created(library.connection_for_tests()->get(), id, entry["createdMs"].get<int64_t>());
  const qv::Meeting stored = take(library.read(id), "read");

  if (!stored.transcript.empty() || !stored.summary_md.empty()) {
    fs::create_directories(data_dir / "transcripts");
    check(qv::write_transcript_markdown(data_dir, stored), "Markdown copy");
  }
  return id;
}

// ---- the generated library ----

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
  std::istringstream text(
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
      "travel conference demo prototype pilot rollout support process policy approval sign handoff");
  std::vector<std::string> words;
  for (std::string w; text >> w;) words.push_back(w);
  return words;
}();

// Names of projects and people: each meeting mentions three of a hundred.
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
  std::vector<qv::Segment> segments;
  std::string notes;
};

Generated generate_meeting(int index, int words_per_meeting) {
  Rng r{static_cast<uint64_t>(index) * 7919 + 1};
  const size_t topics[3] = {r.below(100), r.below(100), r.below(100)};
  Generated g;
  g.transcript.reserve(static_cast<size_t>(words_per_meeting) * 6);
  uint64_t ms = 0;
  int words = 0;
  while (words < words_per_meeting) {
    // One segment: a sentence or two of 8 to 24 words.
    qv::Segment s;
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

void exec(qv::Library& library, const char* sql) {
  auto lib = library.connection_for_tests();
  if (sqlite3_exec(lib->get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(lib->get()));
}

void seed_generated(qv::Library& library, const fs::path& data_dir, int meetings, int words_per_meeting) {
  const std::string language = qv::load_settings(data_dir).transcript_language;
  exec(library, "BEGIN");
  for (int i = 0; i < meetings; ++i) {
    const qv::Meeting m = take(library.insert("/bench/recordings/" + std::to_string(i) + ".wav", 3'600'000, language),
                               "insert");
    const Generated g = generate_meeting(i, words_per_meeting);
    check(library.store_text(m.id, g.transcript, g.segments, g.notes, "ready"), "store");
    std::cout << m.id << "\n";
  }
  exec(library, "COMMIT");
  exec(library, "PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path data_dir = argc > 1 ? argv[1] : "";
  if (argc == 5 && std::string(argv[2]) == "--generated") {
    fs::create_directories(data_dir);
    qv::Library library(take(qv::open_library(data_dir), "library"));
    seed_generated(library, data_dir, std::stoi(argv[3]), std::stoi(argv[4]));
    return 0;
  }
  if (argc != 3) fail("usage: seed_library <data folder> <meetings.json> | --generated <meetings> <words>");
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) fail(std::string("cannot read ") + argv[2]);
  const qv::Json list = take(qv::parse_strict(text.str()), argv[2]);
  if (!list.is_array()) fail("expected a list of meetings");

  fs::create_directories(data_dir);
  qv::Library library(take(qv::open_library(data_dir), "library"));
  try {
    for (const auto& entry : list) std::cout << seed(library, data_dir, entry) << "\n";
  } catch (const std::exception& e) {  // a mistyped field
    fail(e.what());
  }
  return 0;
}
