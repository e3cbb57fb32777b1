/*
 * Shows the recordings or logs folder of the data folder in the file manager, creating it first
 * when it is missing. A creation error is returned as is and stops the opening.
 */
#include "commands/folder_commands.h"

#include "core/data_layout.h"
#include "core/log.h"
#include "common/files.h"

namespace qv {

std::expected<void, std::string> open_recordings_folder(Shell& shell, const AppState& state) {
  auto folder = recordings_dir(state.data_dir);
  if (auto made = create_data_subfolder(folder); !made) return made;
  return shell.open_path(folder.string());
}

std::expected<void, std::string> open_logs_folder(Shell& shell, const AppState& state) {
  auto folder = logs_dir(state.data_dir);
  if (auto made = create_folder(folder); !made) return made;
  // Logged only after the folder exists, so the log file has a folder to go in.
  append_log(state.data_dir, "Opened the logs folder.");
  return shell.open_path(folder.string());
}

}  // namespace qv
