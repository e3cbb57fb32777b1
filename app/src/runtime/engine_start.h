#pragma once
// Makes a local engine answer at the base address every engine exchange uses. In this order: an
// engine already serving on the standard port (adopted: the address's override points at it and it
// is never stopped), the program's own engine already answering, an engine program another
// installation left on this computer, and last the portable engine downloaded into the data folder.
// An engine started here serves the model library that already holds the wanted model, if any.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/env.h"
#include "core/engine_address.h"
#include "notes/engine_client.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "runtime/engine_child.h"

namespace qv {

inline constexpr const char* kStandardEngineUrl = "http://127.0.0.1:11434";
inline const std::string kEngineProgramName = program_file_name("ollama");
// A found program gets this long to answer "--version": an unrelated program of that name that
// hangs must not hold the Boot screen for ever.
inline constexpr std::chrono::milliseconds kEngineVersionTimeLimit{30000};

// The product's values; tests put their own port, counts and pauses in.
struct EngineStartOptions {
  std::string standard_url = kStandardEngineUrl;  // probed first
  // Each probe ends within its time-out, head and all (engine_answers_at), so a program on either
  // port that sends its head a byte at a time cannot hold the start.
  std::chrono::milliseconds standard_timeout{2000};
  std::chrono::milliseconds answer_timeout = kEngineAnswersTimeout;  // of each probe of our own address
  int answer_checks = 60;            // after a start
  std::chrono::milliseconds check_pause{500};
  Clock* clock = &real_clock();  // waits the pauses
  std::chrono::milliseconds version_limit = kEngineVersionTimeLimit;
  // The known folders, PATH and the download hosts, as the bytes they are: a home folder named in
  // Latin-1 is still searched.
  EnvReader env = env_bytes;
  // Where a started engine is kept; empty: the program's own, in the shell's state.
  EngineSlot* slot = nullptr;
  // The address every exchange uses, moved here to an adopted engine; empty: the shell's state's.
  EngineAddress* address = nullptr;
};

// Emits `bootstrap` events under "engine" and logs each road taken. Errors: the texts of the
// checksum reader, download_file and extract_archive, the system's text for the runtime or library
// folder, "The Ollama archive does not contain ollama.exe.", "The extracted Ollama program did not
// start: {path}", "Couldn't start the local engine: {}", "The local engine started but did not
// answer.".
std::expected<void, std::string> ensure_engine(const AppHandle& app, const std::filesystem::path& data,
                                               const std::string& wanted, const EngineStartOptions& options = {});

// Runs `program --version` in a process group of its own, output discarded: true only for exit 0
// within `limit`. At the limit the group is killed and reaped, which counts as "does not work".
bool engine_program_works(const std::filesystem::path& program,
                          std::chrono::milliseconds limit = kEngineVersionTimeLimit);

// A folder with a "manifests" subfolder, or the program's own library ({data}/ollama/models)
// whether it exists or not.
bool is_model_library(const std::filesystem::path& data, const std::filesystem::path& candidate);

// The model names of a library, from the paths of the files below "manifests"
// (registry host / namespace / model / tag): "library/qwen2.5/7b" gives "qwen2.5:7b",
// "someone/phi3/latest" gives "someone/phi3:latest". Each folder is listed once, so a link leading
// back up the tree cannot make the walk endless.
std::vector<std::string> list_library_models(const std::filesystem::path& library);

// The candidate libraries that are libraries, sorted by path (component by component, each by
// its bytes) without duplicates: {data}/ollama/models, $HOME/.ollama/models, and every
// <entry>/ollama/models of the data home.
std::vector<std::filesystem::path> model_libraries(const std::filesystem::path& data, const EnvReader& env = env_bytes);

// The library an engine started here serves: of model_libraries, the first holding the wanted
// model, else the first holding a chat model, else the own one.
std::filesystem::path choose_model_library(const std::filesystem::path& data, std::string_view wanted,
                                           const EnvReader& env = env_bytes);

// What the started engine gets on top of our environment: OLLAMA_HOST (the base address without
// its scheme), OLLAMA_MODELS and PATH with the program's folder in front.
std::vector<std::pair<std::string, std::string>> engine_environment(const std::filesystem::path& program,
                                                                    const std::filesystem::path& library,
                                                                    std::string_view base_url,
                                                                    const std::optional<std::string>& path);

}  // namespace qv
