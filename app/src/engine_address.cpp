/*
 * Gives the engine's base URL, trailing slashes removed: a run-time override wins, then the
 * QUENLIVAR_OLLAMA_URL value, then kDefaultEngineUrl.
 */
#include "engine_address.h"

#include <mutex>

#include "common/env.h"

namespace qv {
namespace {

std::mutex override_mutex;
std::optional<std::string> override_url;

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string engine_url_from(const std::optional<std::string>& value) {
  return strip_trailing_slashes(value.value_or(kDefaultEngineUrl));
}

std::string engine_base_url() {
  {
    std::lock_guard<std::mutex> g(override_mutex);
    // Read under the mutex, so a concurrent set or clear is never seen half-done.
    if (override_url) return strip_trailing_slashes(*override_url);
  }
  return engine_url_from(env_text("QUENLIVAR_OLLAMA_URL"));
}

void set_engine_base_url_override(std::string url) {
  std::lock_guard<std::mutex> g(override_mutex);
  override_url = std::move(url);
}

void clear_engine_base_url_override() {
  std::lock_guard<std::mutex> g(override_mutex);
  override_url.reset();
}

}  // namespace qv
