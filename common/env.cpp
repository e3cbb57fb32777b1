/*
 * Reads variables with getenv and copies the value; env_text refuses values that are not valid
 * UTF-8, and env_flag reads through env_text.
 */
#include "common/env.h"

#include <cstdlib>

#include "common/text.h"

namespace qv {

std::optional<std::string> env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto s = env_bytes(name);
  if (!s || !is_valid_utf8(*s)) return std::nullopt;
  return s;
}

bool env_flag(const char* name) {
  auto v = env_text(name);
  return v && (*v == "1" || *v == "true" || *v == "TRUE");
}

}  // namespace qv
