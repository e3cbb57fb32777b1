/*
 * Builds the `bootstrap` event's JSON object from a progress record and emits it through
 * emit_quietly. The step form copies its string views into a BootstrapProgress first, so the
 * record owns its text.
 */
#include "core/bootstrap_event.h"

namespace qv {

Json bootstrap_json(const BootstrapProgress& progress) {
  Json j = Json::object();
  j["phase"] = progress.phase;
  j["percent"] = progress.percent;
  j["detail"] = progress.detail;
  return j;
}

void emit_bootstrap(const AppHandle& app, const BootstrapProgress& progress) {
  emit_quietly(app, "bootstrap", [&] { return bootstrap_json(progress); });
}

void emit_bootstrap_step(const AppHandle& app, std::string_view phase, int32_t percent, std::string_view detail) {
  emit_bootstrap(app, BootstrapProgress{std::string(phase), percent, std::string(detail)});
}

}  // namespace qv
