#pragma once
// One meeting's recording turned into its stored transcript: whisper-cli over the whole file, or
// over each useful channel of a two-channel recording, the segments cleaned and ordered, speakers
// labelled, the language decided, and transcript, segments, language and the status "transcribed"
// stored (which clears the notes). Runs to its end on the caller's thread: the processing job's,
// or the `transcribe_file` command's. The library lock is held only around row access.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "app_state.h"
#include "common/clock.h"
#include "core/meetings.h"
#include "core/transcription_turns.h"
#include "platform/shell.h"
#include "transcribe/diarization.h"
#include "transcribe/whisper_run.h"

namespace qv {

// The speaker-separation steps, as seams: the installer lives above this library, and tests must
// never reach the network.
struct SpeakerTools {
  // Whether program and models are in place (speakers_ready).
  std::function<bool(const std::filesystem::path& data)> ready;
  // Downloads what is missing, with its own `model-download` events (ensure_speaker_tools).
  std::function<std::expected<void, std::string>(const AppHandle& app, const std::filesystem::path& data)> install;
  // One run over a WAV file (run_diarization), with the stop request and the watch of `options`.
  std::function<std::expected<std::vector<SpeakerTurn>, std::string>(
      const std::filesystem::path& data, const std::filesystem::path& wav, const DiarizeOptions& options)>
      diarize;
};

// speakers_ready and run_diarization of this library, with the installer the caller names.
SpeakerTools local_speaker_tools(
    std::function<std::expected<void, std::string>(const AppHandle&, const std::filesystem::path&)> install);

struct TranscribeOptions {
  SpeakerTools speakers;
  // Where the private temporary folders and the call file go; empty: the system temporary folder.
  std::filesystem::path temp_root;
  std::chrono::milliseconds poll_period = kWhisperPollPeriod;
  Clock* clock = &real_clock();  // of each Whisper run
  RunBound whisper_time_bound = kWhisperTimeBound;
  // Raised when the meeting is deleted: the programs working for it are killed, a wait for a turn
  // ends, nothing more is written to its row, and the call answers kWhisperStoppedText.
  std::stop_token stop;
  // Where the whisper-cli runs and the speaker separation wait for their turn; null: the state's.
  TranscriptionTurns* turns = nullptr;
};

// The payload of `diarize-progress`: {"meetingId", "done"} in this order.
struct DiarizeProgress {
  std::string meeting_id;
  bool done = false;
};
Json diarize_progress_json(const DiarizeProgress& progress);

// Once the meeting is marked "transcribing" and the tools are found, it waits for a turn, which it
// holds from the first whisper-cli run through speaker separation and gives back before storing.
// It waits at `place` when its request kept one in that line on arrival, else at the end of the
// line; a place it does not come to use is given up when it returns.
// Emits `transcribe-progress` and `diarize-progress`, never `meeting-updated`. A failure of the
// tool lookups, a run, the stems folder or a channel extraction leaves the status "error" with
// its text; a failure at the start or while storing writes no status, and neither does a stopped
// call. Speaker separation never fails the call: its failures are logged and the transcript is
// stored unlabelled.
std::expected<Meeting, std::string> transcribe_meeting(const AppHandle& app, AppState& state,
                                                       const std::string& meeting_id,
                                                       const TranscribeOptions& options,
                                                       TranscriptionTurns::Place place = {});

// Whether a channel is too quiet to transcribe: peak below 800, mean below 90, or six times its
// mean below the other channel's (non-zero) mean.
bool channel_dropped(uint16_t peak, uint32_t mean, uint32_t other_mean);

// The language stored with a transcript: the meeting's own when it is exactly "en" or "es", else
// the detected one when there is one, else "auto".
std::string stored_language(const std::string& meeting_language, const std::string& detected);

// Gives every segment whose speaker is `only` the speaker of its best turn, when that turn
// overlaps it at all. The best turn has the largest overlap; of equal overlaps the first in list
// order wins. The turns are indexed by start, so a segment looks only at those that can reach it.
void label_from_turns(std::vector<Segment>& segments, const std::vector<SpeakerTurn>& turns,
                      const std::string& only);

}  // namespace qv
