#pragma once
// The base address of the local engine, e.g. "http://127.0.0.1:11435" (no trailing "/").
#include <optional>
#include <string>

#include "common/guarded.h"

namespace qv {

inline constexpr const char* kDefaultEngineUrl = "http://127.0.0.1:11435";

// Where every engine exchange goes: the override when one is set, else QUENLIVAR_OLLAMA_URL read
// anew, else the default; every trailing "/" removed. The program keeps one, in its state; any
// thread may use it, and a change applies to every later exchange at once.
class EngineAddress {
 public:
  std::string base_url() const;

  // Set by the engine start when an engine already answers elsewhere. The program never changes
  // its own environment while threads run, so the override stands in for it.
  void set_override(std::string url);
  void clear_override();

 private:
  mutable Guarded<std::optional<std::string>> override_;
};

// The address for a given environment value (nullopt: unset or not valid UTF-8).
std::string engine_url_from(const std::optional<std::string>& value);

}  // namespace qv
