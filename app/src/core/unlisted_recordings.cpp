#include "core/unlisted_recordings.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/recording_format.h"
#include "common/wav_reader.h"
#include "core/data_layout.h"
#include "core/log.h"
#include "core/recording_names.h"
#include "core/settings.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Found {
  fs::path wav;
  int64_t started_ms = 0;
};

// The length of a finished recording in milliseconds, or why the file is none.
std::expected<uint64_t, std::string> recording_length_ms(const fs::path& wav) {
  auto header = read_wav_header(wav);
  if (!header) return std::unexpected(header.error());
  if (header->format != WavSampleFormat::Int || header->sample_rate != kRecordingSampleRate ||
      header->bits_per_sample != kRecordingBitsPerSample || header->bytes_per_sample != kRecordingBytesPerSample ||
      (header->channels != 1 && header->channels != 2))
    return std::unexpected("The WAV file isn't 16 kHz 16-bit PCM.");
  // A recording whose header was never finished announces no data at all.
  const uint64_t frames = header->samples / header->channels;
  if (frames == 0) return std::unexpected("The WAV file holds no audio samples.");
  return frames * 1000 / kRecordingSampleRate;
}

}  // namespace

void adopt_unlisted_recordings(Library& library, const fs::path& data_dir) {
  const fs::path recordings = recordings_dir(data_dir);
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Links are not followed: only files the program wrote here itself.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (is_import_temp_name(name)) {
      std::error_code removed;
      fs::remove(it->path(), removed);
      append_log(data_dir, removed ? "Couldn't remove unfinished import " + it->path().string() + ": " + io_error_text(removed)
                                   : "Removed unfinished import " + it->path().string());
    } else if (auto started = recording_started_ms(name)) {
      found.push_back({it->path(), *started});
    }
  }
  if (ec) {
    append_log(data_dir, "Couldn't look for recordings without a meeting: " + io_error_text(ec));
    return;
  }
  if (found.empty()) return;

  // By file name: a data folder reached by another path than a row was written with (a moved
  // home folder, a link) still names its own recordings.
  std::set<std::string> named;
  {
    auto paths = library.wav_paths();
    if (!paths) {
      append_log(data_dir, "Couldn't look for recordings without a meeting: " + paths.error());
      return;
    }
    for (const auto& p : *paths) named.insert(fs::path(p).filename().string());
  }

  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.wav < b.wav; });
  for (const auto& [wav, started_ms] : found) {
    if (named.contains(wav.filename().string())) continue;
    auto length = recording_length_ms(wav);
    auto meeting = length ? library.insert(wav.string(), *length, load_settings(data_dir).transcript_language, started_ms)
                          : std::unexpected(length.error());
    append_log(data_dir, meeting ? "Recovered recording " + wav.string() + " as a new meeting."
                                 : "Couldn't recover recording " + wav.string() + ": " + meeting.error());
  }
}

}  // namespace qv
