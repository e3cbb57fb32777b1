#include "platform/paths.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/files.h"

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

std::optional<std::vector<unsigned>> usable_cpu_ids() {
  // A fixed set first; a computer with more CPUs than it holds needs a larger one.
  for (size_t cpus = CPU_SETSIZE;; cpus *= 2) {
    const auto free_set = [](cpu_set_t* set) { CPU_FREE(set); };
    const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(cpus), free_set);
    if (!set) return std::nullopt;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      std::vector<unsigned> ids;
      for (size_t cpu = 0; cpu < cpus; ++cpu)
        if (CPU_ISSET_S(cpu, size, set.get())) ids.push_back(static_cast<unsigned>(cpu));
      return ids.empty() ? std::nullopt : std::optional(std::move(ids));
    }
    if (errno != EINVAL || cpus >= (size_t{1} << 20)) return std::nullopt;
  }
}

std::optional<unsigned> usable_cores() {
  auto ids = usable_cpu_ids();
  return ids ? std::optional<unsigned>(static_cast<unsigned>(ids->size())) : std::nullopt;
}

std::optional<uint64_t> parse_mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (size_t at = 0; at < meminfo.size();) {
    const size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t kib = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    // The kernel writes the value in kibibytes, always with that unit.
    if (ec != std::errc() || std::string_view(rest, line.data() + line.size()) != " kB") return std::nullopt;
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> available_memory_bytes() {
  // A few kilobytes; the kernel reports its size as 0, so the read goes to the end.
  auto text = read_file_at_most("/proc/meminfo", size_t{1} << 20);
  return text ? parse_mem_available(*text) : std::nullopt;
}

}  // namespace qv
