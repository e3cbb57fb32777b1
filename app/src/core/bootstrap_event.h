#pragma once
// The `bootstrap` event: where a preparation run stands, for the Boot screen.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/shell.h"

namespace qv {

struct BootstrapProgress {
  std::string phase;    // "engine", "notes", "whisper", "speakers", "ready"
  int32_t percent = -1;  // -1 when no percentage applies
  std::string detail;   // may be empty
};

// {"phase", "percent", "detail"} in this order.
Json bootstrap_json(const BootstrapProgress& progress);

// Emits `bootstrap` to every listener; emitting never fails the caller.
void emit_bootstrap(const AppHandle& app, const BootstrapProgress& progress);
void emit_bootstrap_step(const AppHandle& app, std::string_view phase, int32_t percent, std::string_view detail);

}  // namespace qv
