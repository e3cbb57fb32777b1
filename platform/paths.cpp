#include "platform/paths.h"

#include <sys/sysinfo.h>
#include <unistd.h>

namespace qv {
namespace {

constexpr const char* kNoHomeFolder = "Couldn't find your home folder: HOME is not set to an absolute path.";

// A folder given by a variable: used as it is when it is an absolute path. A relative one is
// ignored (the base-directory rules say so for XDG_DATA_HOME): it names another folder from
// each working folder.
std::optional<std::filesystem::path> absolute_folder(const EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> data_home(const EnvReader& env) {
  if (auto xdg = absolute_folder(env, "XDG_DATA_HOME")) return xdg;
  auto home = absolute_folder(env, "HOME");
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

KnownFolders known_folders(const EnvReader& env) {
  KnownFolders k;
  k.local_app_data = data_home(env);
  k.app_data = k.local_app_data;
  k.user_profile = absolute_folder(env, "HOME");
  return k;
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const EnvReader& env) {
  auto home = data_home(env);
  if (!home) return std::unexpected(std::string(kNoHomeFolder));
  return *home / kAppIdentifier;
}

std::filesystem::path default_app_data_dir() { return resolve_app_data_dir().value_or(std::filesystem::path()); }

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::optional<uint64_t> physical_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<uint64_t>(info.totalram) * unit;
}

}  // namespace qv
