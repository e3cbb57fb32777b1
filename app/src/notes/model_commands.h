#pragma once
// The Settings view's direct line to the local engine: list its models, pull one, run one
// generation. None starts the engine or takes a lock of the application state.
#include <expected>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/engine_address.h"
#include "platform/shell.h"

namespace qv {

// [{"name", "sizeBytes"}, ...] in the engine's order.
std::expected<Json, std::string> ai_list_models(const EngineAddress& address);

// Pulls `name`, emitting `model-pull` {"done", "name", "pct"} for every line of the engine's
// answer. An answer that ends without "success" counts only when the engine then lists the
// model: an unknown name streams just an error line, and must not read as installed.
std::expected<void, std::string> ai_ensure_model(const AppHandle& app, const EngineAddress& address,
                                                 const std::string& name);

// One generation, emitting `ai-token` {"done": false, "token"} with its pieces, joined into at most
// one event per kPieceEventInterval; the answer untrimmed.
// An absent `system` is sent as "".
std::expected<std::string, std::string> ai_generate(const AppHandle& app, const EngineAddress& address,
                                                    const std::string& model, const std::string& prompt,
                                                    const std::optional<std::string>& system);

}  // namespace qv
