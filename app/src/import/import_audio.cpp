#include "import/import_audio.h"

#include <filesystem>
#include <system_error>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/io_error.h"
#include "common/text.h"
#include "core/data_layout.h"
#include "core/log.h"
#include "core/recording_names.h"
#include "core/settings.h"

namespace qv {
namespace {
constexpr const char* kGone = "That audio file is no longer on this PC.";
}  // namespace

std::expected<Meeting, std::string> import_audio(AppState& state, const std::string& path,
                                                 const ConvertOptions& convert) {
  const std::string source(trim_ws(path));
  // A NUL would cut the name short in every system call and point at another file.
  if (source.find('\0') != std::string::npos) return std::unexpected(kGone);
  // Opened once, here: the check and every road see this one regular file, so a name turned into
  // a FIFO cannot make the import wait for a writer that never comes.
  auto file = open_regular_file(source);
  if (!file) return std::unexpected(kGone);
  const AudioSource audio{source, std::move(*file)};

  const auto recordings = recordings_dir(state.data_dir);
  if (auto made = create_data_subfolder(recordings); !made) return std::unexpected(made.error());
  std::error_code ec;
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
  auto length = convert_audio_file(audio, temporary, convert);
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
