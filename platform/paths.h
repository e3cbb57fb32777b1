#pragma once
// Known folders of this platform, and facts about the computer and the running program.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"

namespace qv {

inline constexpr const char* kAppIdentifier = "com.quenlivar.app";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share when HOME is one; nullopt
// when neither is usable. The values are taken as the bytes they are: a name that is not valid
// UTF-8 is not mistaken for an unset variable, and is used as it is.
std::optional<std::filesystem::path> data_home(const EnvReader& env = env_bytes);

// The per-user folders other installations use, as this platform has them: the local and the
// roaming application-data folders are both the data home, the user's profile is $HOME (when it is
// an absolute path). Each is nullopt when it cannot be had. Built from the same bases as
// resolve_app_data_dir, so a path reached through both compares equal after lexically_normal().
struct KnownFolders {
  std::optional<std::filesystem::path> local_app_data, app_data, user_profile;
};
KnownFolders known_folders(const EnvReader& env = env_bytes);

// The data home joined with com.quenlivar.app, or the text start-up ends with. Its name is used as
// the bytes it is, UTF-8 or not. Neither XDG_DATA_HOME nor HOME naming an absolute folder gives
// "Couldn't find your home folder: HOME is not set to an absolute path." (never a fall-back to a
// folder that other users share).
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const EnvReader& env = env_bytes);

// The same from this process's environment; empty when there is none (resolve_app_data_dir()
// says why).
std::filesystem::path default_app_data_dir();

// The folder of the running program (/proc/self/exe); empty when it cannot be had.
std::filesystem::path executable_dir();

// The computer's total physical memory in bytes (sysinfo); nullopt when the query fails.
std::optional<uint64_t> physical_memory_bytes();

// The CPUs this process may run on (sched_getaffinity of the calling thread, which a CPU mask set
// on the program reaches as every thread starts): a container or `taskset` may hold it to fewer
// than the computer has. nullopt when the query fails.
std::optional<unsigned> usable_cores();
// The same CPUs by their numbers, as the kernel numbers them in /proc/stat, in rising order.
std::optional<std::vector<unsigned>> usable_cpu_ids();

// The memory that new work can have without pushing anything out to swap (the kernel's
// MemAvailable), in bytes; nullopt when it cannot be read.
std::optional<uint64_t> available_memory_bytes();

// MemAvailable of a /proc/meminfo text, in bytes; nullopt when the line is missing or malformed.
std::optional<uint64_t> parse_mem_available(std::string_view meminfo);

}  // namespace qv
