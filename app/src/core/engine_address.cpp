#include "core/engine_address.h"

#include <mutex>

#include "common/env.h"

namespace qv {
namespace {

struct Override {
  std::mutex mutex;
  std::optional<std::string> url;
};

// Built on first use, so a caller during static start-up still finds it.
Override& engine_override() {
  static Override o;
  return o;
}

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
    Override& o = engine_override();
    std::lock_guard<std::mutex> g(o.mutex);
    if (o.url) return strip_trailing_slashes(*o.url);
  }
  return engine_url_from(env_text("QUENLIVAR_OLLAMA_URL"));
}

void set_engine_base_url_override(std::string url) {
  Override& o = engine_override();
  std::lock_guard<std::mutex> g(o.mutex);
  o.url = std::move(url);
}

void clear_engine_base_url_override() {
  Override& o = engine_override();
  std::lock_guard<std::mutex> g(o.mutex);
  o.url.reset();
}

}  // namespace qv
