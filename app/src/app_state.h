#pragma once
// The one managed state of the desktop program. Created by the setup step and never destroyed:
// detached processing and reader threads may still use it while the program ends.
//
// Lock order. No two of `library`, `processing`, `recorder_state` and `engine` are ever held at
// once: each holder takes one, does its row, set or exchange, and lets go before the next (a stop
// releases the recorder before the library inserts the meeting; start_processing reads the row,
// then admits the id, then writes the status). The only nesting: under `recorder_state`, an
// exchange with the recorder takes its reply slot, which the reader thread takes alone, and a stop
// marks `current_recording`, which the reader thread and boot_plan take alone (a leaf: under it
// only the page's queue is touched). The
// runtime's one-at-a-time locks (`runtime`) come first: each is held through a whole step and
// taken under none of the others, except that the preparation takes a Whisper model's lock under
// `runtime.preparing` (the Settings view's download takes that lock alone); under
// `runtime.preparing` the engine start takes `engine` and `engine_address`. Leaves, taking
// nothing themselves: the two ClaimedNames blocks (taken under any of these), `engine_address`
// (under `runtime.preparing` or nothing), the writer lock of `settings` (under nothing) and the
// lock of `transcription_turns` (under nothing: a transcription takes its turn and gives it back
// with no other lock held, and a page command keeps its place in that line and gives it up the
// same way, a place held in `processing` being handed out of that lock first; a deletion's stop
// request, raised under `library`, wakes a waiting transcription without taking it). The turns'
// readings learn the engine from `engine.left_out`, an atomic, never from the engine's lock.
// Under `library` only rows are read and written: settings are read before it is taken and events
// sent after it is let go, so neither a slow page nor a slow or failing file holds up every other
// library command.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/claimed_names.h"
#include "common/guarded.h"
#include "core/engine_address.h"
#include "core/meeting_library.h"
#include "core/processing_set.h"
#include "core/settings.h"
#include "core/transcription_turns.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "recorder_host/recorder_host.h"
#include "runtime/engine_child.h"

namespace qv {

// The runtime's one-at-a-time steps: two runs of one would download into and unpack over the same
// files of the data folder, so a second caller waits and then finds the work done.
struct RuntimeLocks {
  std::mutex preparing;                      // prepare_runtime
  std::mutex installing;                     // ensure_speaker_tools
  std::array<std::mutex, 2> whisper_models;  // both downloads of a Whisper model, "small" then "base"
};

struct AppState {
  AppState(Db db, AppHandle app, std::filesystem::path dir)
      : library(std::move(db)),
        current_recording(std::make_shared<CurrentRecording>(app, dir)),
        recorder_state(std::move(app), dir, current_recording),
        transcription_turns(
            TranscriptionTurns::system_readings(&real_clock(), [this] { return engine.left_out.load(); })),
        data_dir(std::move(dir)),
        settings(data_dir) {}

  Library library;                          // takes its own lock; "Library lock failed."
  // What the page is shown of the running recording, under a lock of its own, so a page that
  // starts (boot_plan) never waits for a recorder command.
  const std::shared_ptr<CurrentRecording> current_recording;
  Guarded<RecorderHost> recorder_state;     // "Recorder lock failed."
  // The local engine when this program started it itself (an adopted one is never stored, so
  // never stopped): filled by the engine start, emptied by the exit step. Declared before the
  // turns, whose readings leave it out of this program's own work.
  EngineSlot engine;
  // Every whisper-cli run, with its speaker separation, waits here for its turn, at the place its
  // page command kept when it arrived. Declared before `processing`, whose kept places point into
  // it: members go in the reverse order, so those places are given up while it still stands.
  TranscriptionTurns transcription_turns;
  Guarded<ProcessingSet> processing;  // the meetings being processed; "Processing lock failed."
  EngineAddress engine_address;  // where every engine exchange goes; the engine start may move it
  const std::filesystem::path data_dir;
  ClaimedNames recording_names;  // WAV files handed out in this run, held until it ends
  ClaimedNames temp_names;       // the stems folders of running transcriptions, and every Whisper output name of this run
  SettingsFile settings;         // settings.json of data_dir and its writers' lock
  RuntimeLocks runtime;
};

// For a step that gets the shell: the block its caller named, else the one of the shell's state;
// null when neither exists (a caller that runs before the setup step and named none).
template <class T>
T* given_or_state(T* given, const AppHandle& app, T AppState::*member) {
  if (given) return given;
  AppState* state = app ? app->state() : nullptr;
  return state ? &(state->*member) : nullptr;
}

// "Couldn't {what}: the program is not set up.", when given_or_state found nothing.
inline std::string not_set_up_text(std::string_view what) {
  return "Couldn't " + std::string(what) + ": the program is not set up.";
}

// Setup without the shell: lays out the data folder, writes "Quenlivar opened.", opens the library,
// builds the one AppState, which lives on the heap until the process ends, and adopts the
// recordings an earlier run left without a meeting.
std::expected<AppState*, std::string> setup_core(const std::filesystem::path& data_dir, const AppHandle& app);

// The setup step the shell runs once its loop is ready: setup_core on the shell's data folder,
// then the state is registered with the shell.
std::expected<void, std::string> setup_app(const AppHandle& app);

}  // namespace qv
