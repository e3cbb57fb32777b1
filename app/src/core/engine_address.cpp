/*
 * Resolves the engine's base address: a lock-guarded override, else the environment variable read
 * on each call, else the default, with trailing slashes stripped.
 */
#include "core/engine_address.h"

#include "common/env.h"

namespace qv {
namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string engine_url_from(const std::optional<std::string>& value) {
  return strip_trailing_slashes(value.value_or(kDefaultEngineUrl));
}

std::string EngineAddress::base_url() const {
  {
    auto url = override_.lock();
    if (*url) return strip_trailing_slashes(**url);
  }
  return engine_url_from(env_text("QUENLIVAR_OLLAMA_URL"));
}

void EngineAddress::set_override(std::string url) { *override_.lock() = std::move(url); }

void EngineAddress::clear_override() { override_.lock()->reset(); }

}  // namespace qv
