#pragma once
// Known folders of this platform, and facts about the computer and the running program.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/env.h"

namespace qv {

inline constexpr const char* kAppIdentifier = "com.quenlivar.app";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; nullopt when neither is
// usable (a value that is not valid UTF-8 counts as unset).
std::optional<std::filesystem::path> data_home(const EnvReader& env = env_text);

// The per-user folders other installations use, as this platform has them: the local and the
// roaming application-data folders are both the data home, the user's profile is $HOME. Each is
// nullopt when it cannot be had. Built from the same bases as default_app_data_dir, so a path
// reached through both compares equal after lexically_normal().
struct KnownFolders {
  std::optional<std::filesystem::path> local_app_data, app_data, user_profile;
};
KnownFolders known_folders(const EnvReader& env = env_text);

// The data home joined with com.quenlivar.app (under "/" when there is no data home).
std::filesystem::path default_app_data_dir();

// The folder of the running program (/proc/self/exe); empty when it cannot be had.
std::filesystem::path executable_dir();

// The computer's total physical memory in bytes (sysinfo); nullopt when the query fails.
std::optional<uint64_t> physical_memory_bytes();

}  // namespace qv
