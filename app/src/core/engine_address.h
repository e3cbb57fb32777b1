#pragma once
// The base address of the local engine, e.g. "http://127.0.0.1:11435" (no trailing "/").
#include <optional>
#include <string>

namespace qv {

inline constexpr const char* kDefaultEngineUrl = "http://127.0.0.1:11435";

// The in-memory override when one is set, else QUENLIVAR_OLLAMA_URL read anew, else the default;
// every trailing "/" removed.
std::string engine_base_url();

// Set by the engine start when an engine already answers elsewhere; applies to every later call
// at once. The program never changes its own environment while threads run.
void set_engine_base_url_override(std::string url);
void clear_engine_base_url_override();

// The address for a given environment value (nullopt: unset or not valid UTF-8).
std::string engine_url_from(const std::optional<std::string>& value);

}  // namespace qv
