#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>

#include "common/env.h"

namespace qv {

std::filesystem::path default_app_data_dir() {
  auto xdg = env_text("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg) / kAppIdentifier;
  auto home = env_text("HOME");
  return std::filesystem::path(home ? *home : "/") / ".local" / "share" / kAppIdentifier;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace qv
