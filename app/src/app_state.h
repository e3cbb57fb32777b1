#pragma once
// The one managed state of the desktop program. Created by the setup step and never destroyed:
// detached processing and reader threads may still use it while the program ends.
#include <filesystem>
#include <set>
#include <string>

#include "common/guarded.h"
#include "recorder_host/recorder_host.h"
#include "core/sqlite_handle.h"

namespace qv {

struct AppState {
  AppState(Db db, AppHandle app, std::filesystem::path dir)
      : library(std::move(db)), recorder_state(std::move(app)), data_dir(std::move(dir)) {}

  Guarded<Db> library;                      // "Library lock failed."
  Guarded<RecorderHost> recorder_state;     // "Recorder lock failed."
  Guarded<std::set<std::string>> processing;  // meeting ids being processed; "Processing lock failed."
  // The local engine when this program started it itself (an adopted one is never stored, so
  // never stopped): filled by the engine start, emptied by the exit step.
  Guarded<std::optional<Child>> engine;
  const std::filesystem::path data_dir;
  ClaimedNames recording_names;  // WAV files handed out in this run, held until it ends
  ClaimedNames temp_names;       // the stems folders and Whisper outputs of running transcriptions
};

}  // namespace qv
