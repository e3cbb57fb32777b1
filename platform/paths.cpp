#include "platform/paths.h"

#include <sys/sysinfo.h>
#include <unistd.h>

namespace qv {
namespace {

std::optional<std::filesystem::path> home_folder(const EnvReader& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace

std::optional<std::filesystem::path> data_home(const EnvReader& env) {
  auto xdg = env("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) return std::filesystem::path(*xdg);
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

KnownFolders known_folders(const EnvReader& env) {
  KnownFolders k;
  k.local_app_data = data_home(env);
  k.app_data = k.local_app_data;
  k.user_profile = home_folder(env);
  return k;
}

std::filesystem::path default_app_data_dir() {
  return data_home().value_or(std::filesystem::path("/") / ".local" / "share") / kAppIdentifier;
}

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
