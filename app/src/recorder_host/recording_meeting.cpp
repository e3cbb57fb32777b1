/*
 * Turns a finished recording into a listed meeting: meeting_of_stopped logs an empty recording and
 * lists the file with the saved transcript language, and meeting_of_unfinished, for a recorder
 * that ended without a stop, builds a stop from the file's header and goes through the same path.
 */
#include "recorder_host/recording_meeting.h"

#include <filesystem>
#include <system_error>

#include "app_state.h"
#include "common/wav_reader.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/unlisted_recordings.h"

namespace qv {
namespace {

constexpr const char* kNoAudio = "Recording stopped with no audio samples. The WAV file is only a header.";

// 0 for a file whose header cannot be read: the meeting is kept all the same, and its
// transcription says what is wrong with the file.
uint64_t length_ms(AppState& state, const std::string& wav) {
  auto header = read_wav_header(wav);
  if (!header) append_log(state.data_dir, "Couldn't read the length of recording " + wav + ": " + header.error());
  return header ? header->duration_ms() : 0;
}

}  // namespace

std::expected<Meeting, std::string> meeting_of_stopped(AppState& state, const rec::Stopped& stopped) {
  // A zero length is only logged; the recording is still listed as a meeting.
  if (stopped.duration_ms == 0) append_log(state.data_dir, kNoAudio);
  return list_recording_once(state.library, stopped.out_path, stopped.duration_ms,
                             load_settings(state.data_dir).transcript_language);
}

std::expected<Meeting, std::string> meeting_of_unfinished(AppState& state, const std::string& wav) {
  std::error_code ec;
  // A failed check counts as a missing file, since `ec` is not read afterwards.
  if (!std::filesystem::is_regular_file(wav, ec)) {
    append_log(state.data_dir, "Recording " + wav + " ended without the recorder's stop, and its file is gone.");
    return std::unexpected("Nothing is recording.");
  }
  append_log(state.data_dir, "Recording " + wav + " ended without the recorder's stop. It is kept as a meeting.");
  rec::Stopped stopped;
  stopped.out_path = wav;
  // An unreadable header gives 0, which meeting_of_stopped then also logs as a recording with no
  // audio.
  stopped.duration_ms = length_ms(state, wav);
  return meeting_of_stopped(state, stopped);
}

}  // namespace qv
