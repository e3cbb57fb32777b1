#include "common/env.h"

#include <cstdlib>

#include "common/text.h"

namespace qv {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool env_flag(const char* name) {
  auto v = env_text(name);
  return v && (*v == "1" || *v == "true" || *v == "TRUE");
}

}  // namespace qv
