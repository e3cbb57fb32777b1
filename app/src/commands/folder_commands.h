#pragma once
// The two commands that show a folder of the data folder in the file manager.
#include <expected>
#include <string>

#include "app_state.h"
#include "platform/shell.h"

namespace qv {

// Creates `recordings` when missing and opens it. Errors: the system's text, or the opener's.
std::expected<void, std::string> open_recordings_folder(Shell& shell, const AppState& state);

// Creates `logs` when missing, logs "Opened the logs folder." (before opening, so the line is
// there even when opening fails) and opens it. A folder that cannot be made logs nothing.
std::expected<void, std::string> open_logs_folder(Shell& shell, const AppState& state);

}  // namespace qv
