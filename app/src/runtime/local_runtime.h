#pragma once
// The preparation command of every start: stores the notes choice (and, on a first start with
// notes, a notes model that fits the computer's memory), then runs the preparation.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/settings.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "runtime/runtime_preparation.h"

namespace qv {

inline constexpr const char* kSmallNotesModel = "qwen2.5:3b-instruct";
inline constexpr const char* kLargeNotesModel = "qwen2.5:7b-instruct-q4_K_M";

// Below 13 GiB of physical memory the small model; 13 GiB or more, or an unknown or zero size,
// the large one.
std::string notes_model_for_memory(std::optional<uint64_t> total_bytes);

// (app, data folder, notes model, Whisper model, notes on) -> the models to keep, or a text.
using RuntimePreparer = std::function<std::expected<PreparedRuntime, std::string>(
    const AppHandle&, const std::filesystem::path&, const std::string&, const std::string&, bool)>;

struct LocalRuntimeSteps {
  std::function<std::optional<uint64_t>()> memory = physical_memory_bytes;
  RuntimePreparer prepare;  // prepare_runtime when empty
  SettingsFile* settings = nullptr;  // null: the shell's state's
};

// Answers nothing, or the first failure's text: the settings file's, or the preparation's
// unchanged (the choice saved before it stays saved). Both saves go through the file's update,
// each changing only what the preparation owns (the notes choice, with a first start's notes
// model; then the models the run settled on, perhaps minutes later), so what the Settings view saved
// meanwhile is kept. `locale`, which the first-run choice sends (the language the page shows), is
// saved with the choice in the first save: saved apart, before, it would make a first start look
// like a later one.
std::expected<void, std::string> prepare_local_runtime(const AppHandle& app, const std::filesystem::path& data,
                                                       bool summaries, const std::optional<std::string>& locale = {},
                                                       const LocalRuntimeSteps& steps = {});

}  // namespace qv
