/*
 * Emits events to the shell and drops any exception from building or sending them.
 */
#include "platform/shell.h"

namespace qv {

void emit_quietly(const AppHandle& app, const std::string& event, const Json& payload) {
  // Shares the other overload's null check and catch.
  emit_quietly(app, event, [&payload] { return payload; });
}

void emit_quietly(const AppHandle& app, const std::string& event, const std::function<Json()>& payload) {
  if (!app) return;
  try {
    app->emit(event, payload());
  } catch (...) {
  }
}

}  // namespace qv
