// Writes meetings into a data folder with the library's own code, so the rows, their triggers and
// full-text index, the JSON form the page sees and the Markdown copies are the real ones. For page
// tests and the gallery; the program may be running on the same folder.
//
//   seed_library <data folder> <meetings.json>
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
// Prints the new ids, one a line, in list order. Exits 1 with a message on any failure.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>

#include "common/json.h"
#include "common/recording_format.h"
#include "common/uuid.h"
#include "common/wav_writer.h"
#include "core/export.h"
#include "core/library.h"
#include "core/meetings.h"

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
  const qv::Meeting inserted = take(qv::insert_meeting(library, data_dir, wav_path.string(), duration_ms), "insert");
  const std::string& id = inserted.id;

  auto lib = library.lock();
  sqlite3* db = lib->get();
  const auto segments = qv::segments_from_text(entry.value("segments", qv::Json::array()).dump());
  const std::string status = entry.value("status", std::string("recorded"));
  check(qv::store_meeting_text(db, id, entry.value("transcript", std::string()), segments,
                               entry.value("summaryMd", std::string()), status),
        "store");
  check(qv::set_meeting_status(db, id, status, entry.value("error", std::string())), "status");
  if (entry.contains("language")) check(qv::set_meeting_language(db, id, entry["language"].get<std::string>()), "language");
  if (entry.contains("createdMs")) set_created(db, id, entry["createdMs"].get<int64_t>());
  const qv::Meeting stored = take(qv::get_meeting_row(db, id), "read");
  lib.unlock();

  if (!stored.transcript.empty() || !stored.summary_md.empty()) {
    fs::create_directories(data_dir / "transcripts");
    check(qv::write_transcript_markdown(data_dir, stored), "Markdown copy");
  }
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: seed_library <data folder> <meetings.json>");
  const fs::path data_dir = argv[1];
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
