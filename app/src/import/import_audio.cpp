#include "import/import_audio.h"

#include <filesystem>
#include <system_error>

#include "common/file_lock.h"
#include "common/io_error.h"
#include "common/text.h"
#include "core/data_layout.h"
#include "core/log.h"
#include "core/recording_names.h"
#include "core/settings.h"

namespace qv {

std::expected<Meeting, std::string> import_audio(AppState& state, const std::string& path,
                                                 const ConvertOptions& convert) {
  const std::string source(trim_ws(path));
  std::error_code ec;
  // A NUL would cut the name short in every system call and point at another file.
  if (source.find('\0') != std::string::npos || !std::filesystem::is_regular_file(source, ec))
    return std::unexpected("That audio file is no longer on this PC.");
  // FFmpeg runs as a child: a relative name beginning with "-" must never read as an option.
  const auto absolute_source = std::filesystem::absolute(source, ec);
  if (ec) return std::unexpected(io_error_text(ec));

  const auto recordings = recordings_dir(state.data_dir);
  std::filesystem::create_directories(recordings, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  // Shared with recordings, so an import never takes the name of another meeting's file.
  auto destination = std::filesystem::absolute(next_recording_path(state.recording_names, recordings), ec);
  if (ec) return std::unexpected(io_error_text(ec));

  append_log(state.data_dir, "Importing audio " + source);
  // Written under a temporary name and renamed once complete: a crash part-way leaves no file
  // that start-up would take for a recording, and the temporary one is removed there. Held from
  // before any road writes it (FFmpeg too) until its meeting is saved, so start-up in a second
  // Quenlivar on this folder neither removes it nor takes the finished file for its own.
  const auto temporary = import_temp_path(destination);
  auto held = create_held(temporary);
  if (!held) return std::unexpected(held.error());
  auto length = convert_audio_file(absolute_source, temporary, convert);
  if (length) {
    std::filesystem::rename(temporary, destination, ec);
    if (ec) length = std::unexpected(io_error_text(ec));
  }
  if (!length) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(length.error());
  }
  if (*length == 0) append_log(state.data_dir, "Imported audio produced no samples. The WAV file is only a header.");
  return state.library.insert(destination.string(), *length, load_settings(state.data_dir).transcript_language);
}

}  // namespace qv
