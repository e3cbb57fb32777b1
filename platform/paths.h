#pragma once
// Known folders of this platform.
#include <filesystem>

namespace qv {

inline constexpr const char* kAppIdentifier = "com.quenlivar.app";

// $XDG_DATA_HOME/com.quenlivar.app, or ~/.local/share/com.quenlivar.app.
std::filesystem::path default_app_data_dir();

// The folder of the running program (/proc/self/exe).
std::filesystem::path executable_dir();

}  // namespace qv
