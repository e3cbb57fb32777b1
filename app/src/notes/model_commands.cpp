/*
 * Turns the engine client's calls into the Settings view's commands. A listing becomes a JSON
 * array, a pull's progress lines become `model-pull` events, and a generation's pieces go through
 * a PieceStream that joins them into `ai-token` events. Errors from the engine client pass through
 * unchanged, except for a pull that ended without "success" for a model the engine then does not
 * list.
 */
#include "notes/model_commands.h"

#include "notes/engine_client.h"
#include "notes/notes_events.h"
#include "notes/piece_batcher.h"

namespace qv {

std::expected<Json, std::string> ai_list_models(const EngineAddress& address) {
  auto models = list_engine_models(address);
  if (!models) return std::unexpected(models.error());
  Json out = Json::array();
  for (const auto& m : *models) {
    Json entry = Json::object();  // a declared record: declaration order
    entry["name"] = m.name;
    entry["sizeBytes"] = m.size;
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<void, std::string> ai_ensure_model(const AppHandle& app, const EngineAddress& address,
                                                 const std::string& name) {
  // Latches true as soon as any progress line says "success"; a later line cannot clear it.
  bool succeeded = false;
  auto pulled = pull_engine_model(address, name, [&](uint32_t percent, bool success) {
    succeeded = succeeded || success;
    Json progress = Json::object();  // built member by member: alphabetical
    progress["done"] = success;
    progress["name"] = name;
    progress["pct"] = percent;
    emit_quietly(app, "model-pull", progress);
  });
  if (!pulled) return pulled;
  // The engine is asked only when no line said "success". A failed listing also reads as not
  // installed, so it answers the download-failed text.
  if (!succeeded && !notes_model_installed(address, name)) return std::unexpected(download_failed_text(name));
  return {};
}

std::expected<std::string, std::string> ai_generate(const AppHandle& app, const EngineAddress& address,
                                                    const std::string& model, const std::string& prompt,
                                                    const std::optional<std::string>& system) {
  PieceStream stream([&](const std::string& joined) {
    Json token = Json::object();  // built member by member: alphabetical
    token["done"] = false;
    token["token"] = joined;
    emit_quietly(app, "ai-token", token);
  });
  auto text =
      generate_text(address, model, system.value_or(""), prompt, [&](const std::string& piece) { stream.add(piece); });
  // Runs after generate_text has returned, on success or error, so it follows every add of a
  // piece.
  stream.finish();
  return text;
}

}  // namespace qv
