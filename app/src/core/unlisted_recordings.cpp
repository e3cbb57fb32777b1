#include "core/unlisted_recordings.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_lock.h"
#include "common/io_error.h"
#include "common/recording_format.h"
#include "common/wav_reader.h"
#include "core/data_layout.h"
#include "core/log.h"
#include "core/meeting_files.h"
#include "core/recording_names.h"
#include "core/settings.h"
#include "core/unfinished_writes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Found {
  fs::path wav;
  int64_t started_ms = 0;
};

// What the recordings folder holds besides the meetings' recordings, by kind.
struct Listing {
  std::vector<fs::path> imports;
  std::vector<std::pair<fs::path, std::string>> deletions;  // the mark and its meeting's id
  std::vector<Found> recordings;
};

std::expected<Listing, std::string> list_recordings_folder(const fs::path& recordings) {
  Listing l;
  std::error_code ec;
  for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Links are not followed: only files the program wrote here itself.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (is_import_temp_name(name)) {
      l.imports.push_back(it->path());
    } else if (auto id = deleted_meeting_id(name)) {
      l.deletions.emplace_back(it->path(), std::move(*id));
    } else if (auto started = recording_started_ms(name)) {
      l.recordings.push_back({it->path(), *started});
    }
  }
  if (ec) return std::unexpected(io_error_text(ec));
  return l;
}

// The length of a finished recording in milliseconds, or why the file is none.
std::expected<uint64_t, std::string> recording_length_ms(const fs::path& wav) {
  auto header = read_wav_header(wav);
  if (!header) return std::unexpected(header.error());
  if (header->format != WavSampleFormat::Int || header->sample_rate != kRecordingSampleRate ||
      header->bits_per_sample != kRecordingBitsPerSample || header->bytes_per_sample != kRecordingBytesPerSample ||
      (header->channels != 1 && header->channels != 2))
    return std::unexpected("The WAV file isn't 16 kHz 16-bit PCM.");
  // A recording whose header was never finished announces no data at all.
  if (header->samples / header->channels == 0) return std::unexpected("The WAV file holds no audio samples.");
  return header->duration_ms();
}

// By file name: a data folder reached by another path than a row was written with (a moved
// home folder, a link) still names its own recordings.
std::expected<std::set<std::string>, std::string> named_recordings(Library& library) {
  auto paths = library.wav_paths();
  if (!paths) return std::unexpected(paths.error());
  std::set<std::string> named;
  for (const auto& p : *paths) named.insert(fs::path(p).filename().string());
  return named;
}

// The meeting made of a recording that start-up holds; nullopt when a meeting names it already.
// The names are read under that hold: another start-up that held it a moment ago may have adopted
// it meanwhile.
std::expected<std::optional<Meeting>, std::string> adopt_held(Library& library, const fs::path& data_dir,
                                                              const Found& found) {
  auto named = library.naming(found.wav.filename().string());
  if (!named) return std::unexpected(named.error());
  if (*named) return std::nullopt;
  auto length = recording_length_ms(found.wav);
  if (!length) return std::unexpected(length.error());
  auto meeting = library.insert(found.wav.string(), *length, load_settings(data_dir).transcript_language, found.started_ms);
  if (!meeting) return std::unexpected(meeting.error());
  return std::optional(std::move(*meeting));
}

// Held while it is adopted, so no writer starts on it and another start-up passes it by.
void adopt(Library& library, const fs::path& data_dir, const Found& found) {
  auto claim = claim_unwritten(found.wav);
  if (claim && !*claim) return log_left_alone(data_dir, found.wav);
  auto adopted = claim ? adopt_held(library, data_dir, found) : std::unexpected(claim.error());
  if (adopted && !*adopted) return;
  append_log(data_dir, adopted ? "Recovered recording " + found.wav.string() + " as a new meeting."
                               : "Couldn't recover recording " + found.wav.string() + ": " + adopted.error());
}

}  // namespace

void adopt_unlisted_recordings(Library& library, const fs::path& data_dir) {
  auto listing = list_recordings_folder(recordings_dir(data_dir));
  if (!listing) {
    append_log(data_dir, "Couldn't look for recordings without a meeting: " + listing.error());
    return;
  }
  for (const auto& temp : listing->imports) remove_leftover(data_dir, temp, "import");
  // Before adoption: a deletion cut short may have left the meeting's recording under its own name.
  for (const auto& [mark, id] : listing->deletions) {
    auto claim = claim_unwritten(mark);
    if (!claim) {
      append_log(data_dir, "Couldn't finish deleting meeting " + id + ": " + claim.error());
    } else if (!*claim) {
      log_left_alone(data_dir, mark);
    } else {
      finish_deletion(library, data_dir, mark, id);
    }
  }
  // A deletion left unfinished (its recording cannot be removed yet, or a living process still
  // deletes it) keeps the recording its mark names: that is no recording without a meeting.
  std::set<std::string> being_deleted;
  for (const auto& [mark, id] : listing->deletions)
    if (auto named = recording_named_by(mark)) being_deleted.insert(std::move(*named));
  if (listing->recordings.empty()) return;

  auto named = named_recordings(library);
  if (!named) {
    append_log(data_dir, "Couldn't look for recordings without a meeting: " + named.error());
    return;
  }
  auto& found = listing->recordings;
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.wav < b.wav; });
  for (const Found& f : found) {
    std::error_code gone;
    const std::string name = f.wav.filename().string();
    // Named already, removed above with a deleted meeting, or still to be.
    if (!named->contains(name) && !being_deleted.contains(name) && fs::exists(f.wav, gone)) adopt(library, data_dir, f);
  }
}

std::expected<Meeting, std::string> list_recording_once(Library& library, const fs::path& wav, uint64_t duration_ms,
                                                        const std::string& language) {
  // A file that cannot be opened is listed as before; its transcription says what is wrong.
  const auto held = claim_let_go(wav);
  auto named = library.naming(wav.filename().string());
  if (!named) return std::unexpected(named.error());
  if (*named) return std::move(**named);
  return library.insert(wav.string(), duration_ms, language);
}

}  // namespace qv
