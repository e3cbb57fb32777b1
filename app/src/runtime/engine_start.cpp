/*
 * Makes a local engine answer for ensure_engine. It tries, in order, an engine on the standard
 * port, our own address, an installed program, and a downloaded portable one. It then picks a
 * model library, starts `serve` under the engine slot and polls until the engine answers. Helpers
 * search the data folder, the local programs folder, each app-data entry and PATH, accepting a
 * program only when it answers --version. Libraries are recognised by their manifests folder and
 * ranked by the model names found under it.
 */
#include "runtime/engine_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "app_state.h"
#include "common/files.h"
#include "common/io_error.h"
#include "common/path_inside.h"
#include "common/text.h"
#include "common/unicode.h"
#include "core/bootstrap_event.h"
#include "core/log.h"
#include "notes/engine_client.h"
#include "platform/paths.h"
#include "runtime/archive.h"
#include "runtime/checksum_file.h"
#include "runtime/download.h"
#include "runtime/remote_sources.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoProgramInArchive = "The Ollama archive does not contain ollama.exe.";
constexpr const char* kDidNotAnswer = "The local engine started but did not answer.";

void emit_engine(const AppHandle& app, int32_t percent, std::string_view detail) {
  emit_bootstrap_step(app, "engine", percent, detail);
}

// The entries of a folder in listing order; nothing when it cannot be listed, and an entry that
// cannot be read ends the listing there.
std::vector<fs::path> folder_entries(const std::optional<fs::path>& folder) {
  std::vector<fs::path> out;
  if (!folder) return out;
  std::error_code ec;
  // The first error ends the loop, so an unreadable entry cuts the listing short rather than being
  // skipped.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// Where the portable archive is extracted; also the first program candidate.
fs::path runtime_folder(const fs::path& data) { return data / "ollama" / "runtime"; }

// The order is the preference: installed_program returns the first that works, so the own runtime
// beats a local installation, which beats other data folders.
std::vector<fs::path> program_candidates(const fs::path& data, const KnownFolders& known) {
  std::vector<fs::path> out{runtime_folder(data)};
  if (known.local_app_data) out.push_back(*known.local_app_data / "Programs" / "Ollama");
  // Each entry of the app-data folder is treated as a possible data folder of another
  // installation.
  for (const auto& entry : folder_entries(known.app_data)) out.push_back(entry / "ollama" / "runtime");
  return out;
}

// The order here does not matter: model_libraries sorts the result.
std::vector<fs::path> library_candidates(const fs::path& data, const KnownFolders& known) {
  std::vector<fs::path> out{data / "ollama" / "models"};
  if (known.user_profile) out.push_back(*known.user_profile / ".ollama" / "models");
  for (const auto& entry : folder_entries(known.app_data)) out.push_back(entry / "ollama" / "models");
  return out;
}

std::optional<fs::path> installed_program(const fs::path& data, const EngineStartOptions& o) {
  for (const auto& folder : program_candidates(data, known_folders(o.env))) {
    // Only a program lying inside its folder is run; one in the data folder (ours, also when
    // reached through APPDATA) must lie in the data folder too, so a link put in place of our
    // folder leads nowhere.
    auto found = find_extracted_file(folder, kEngineProgramName);
    // Decided lexically, so the own folder is recognised even when it is reached through an
    // app-data entry that spells the same path.
    const bool ours = path_within(folder.lexically_normal(), data.lexically_normal());
    if (found && ours && !lies_inside(data, *found)) continue;
    // A program that fails the version check is passed over, and the next folder is tried.
    if (found && engine_program_works(*found, o.version_limit)) return found;
  }
  // Only the first program PATH offers is tried.
  auto on_path = find_in_path(kEngineProgramName, o.env("PATH"));
  if (on_path && engine_program_works(*on_path, o.version_limit)) return on_path;
  return std::nullopt;
}

std::expected<fs::path, std::string> portable_program(const AppHandle& app, const fs::path& data,
                                                      const EngineStartOptions& o) {
  emit_engine(app, 0, "");
  const RemoteSources sources = remote_sources(o.env);
  const std::string& label = sources.engine_archive;
  // This is code that will run: without its published checksum it is not even downloaded.
  auto sha256 = fetch_published_sha256(engine_checksums_url(sources), label, label);
  if (!sha256) return std::unexpected(sha256.error());
  // The download goes to data/ollama/download, with its unfinished file beside it.
  const fs::path archive = data / "ollama" / "download" / label;
  if (auto got = download_file(app, "engine", engine_archive_url(sources), archive, label, *sha256); !got)
    return std::unexpected(got.error());

  emit_engine(app, -1, "extract");
  const fs::path runtime = runtime_folder(data);
  std::error_code ec;
  // remove_all on a missing folder is not an error, so a first install passes; an old extraction
  // is cleared entirely.
  fs::remove_all(runtime, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  if (auto made = create_folder(runtime); !made) return std::unexpected(made.error());
  if (auto unpacked = extract_archive(archive, runtime); !unpacked) return std::unexpected(unpacked.error());
  // The archive keeps the program's libraries beside it (bin/ and lib/): the whole tree stays.
  auto found = find_extracted_file(runtime, kEngineProgramName);
  if (!found) return std::unexpected(std::string(kNoProgramInArchive));
  if (!engine_program_works(*found, o.version_limit))
    return std::unexpected("The extracted Ollama program did not start: " + found->string());
  // Deleting the archive is not checked: a leftover archive does not stop the engine from being
  // used.
  fs::remove(archive, ec);
  append_log(data, "Portable Ollama ready: " + found->string());
  return *found;
}

// Case-insensitive substring test: "nomic-embed-text:latest" is rejected, "llama3:8b" is accepted.
bool is_chat_model(std::string_view name) {
  const std::string lower = unicode_lower(name);
  for (const char* word : {"embed", "moondream", "llava", "clip", "vision"})
    if (lower.find(word) != std::string::npos) return false;
  return true;
}

std::string without_scheme(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url);
}

}  // namespace

bool engine_program_works(const fs::path& program, std::chrono::milliseconds limit) {
  SpawnOptions options;
  options.program = program;
  options.args = {"--version"};
  // Its own group lets kill_tree reach any process the program starts.
  options.own_process_group = true;
  auto child = Child::spawn(options);
  if (!child) return false;
  // Empty when the limit passes before it exits.
  auto status = child->wait_for(limit);
  if (!status) {
    child->kill_tree();
    child->wait();
    return false;
  }
  return status->success();
}

bool is_model_library(const fs::path& data, const fs::path& candidate) {
  std::error_code ec;
  if (fs::is_directory(candidate / "manifests", ec)) return true;
  // The own library counts even when it does not exist yet, so a fresh install still has a place
  // to serve from.
  return candidate.lexically_normal() == (data / "ollama" / "models").lexically_normal();
}

std::vector<std::string> list_library_models(const fs::path& library) {
  const fs::path manifests = library / "manifests";
  std::vector<std::string> names;
  // Folders are identified by device and inode, so one reached again through a link is listed
  // once.
  std::set<std::pair<dev_t, ino_t>> listed;
  std::vector<fs::path> stack{manifests};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    // A folder that cannot be examined is skipped, and so is one already listed.
    if (::stat(folder.c_str(), &st) != 0 || !listed.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      // is_directory follows links, so a linked folder is descended into (and guarded by the inode
      // set).
      if (it->is_directory(kind)) {  // a link to a folder counts as one
        stack.push_back(it->path());
        continue;
      }
      std::vector<std::string> parts;
      // Components come relative to manifests; any that is not valid UTF-8 is dropped from the
      // name.
      for (const auto& part : it->path().lexically_relative(manifests))
        if (is_valid_utf8(part.string())) parts.push_back(part.string());
      // A leading component with a dot is taken for a registry host:
      // "registry.ollama.ai/library/qwen2.5/7b" leaves library, qwen2.5 and 7b.
      if (!parts.empty() && parts.front().find('.') != std::string::npos) parts.erase(parts.begin());
      if (parts.size() < 2) continue;
      // The default namespace "library" is left out of the name; any other namespace stays.
      const size_t first = parts.front() == "library" ? 1 : 0;
      std::string model;
      // Everything between the namespace and the last component joins with "/"; the last component
      // is the tag.
      for (size_t i = first; i + 1 < parts.size(); ++i) model += (model.empty() ? "" : "/") + parts[i];
      // For example "library/7b" leaves no model part and is skipped.
      if (model.empty()) continue;
      names.push_back(model + ":" + parts.back());
    }
  }
  return names;
}

std::vector<fs::path> model_libraries(const fs::path& data, const EnvReader& env) {
  std::vector<fs::path> libraries;
  for (const auto& candidate : library_candidates(data, known_folders(env)))
    if (is_model_library(data, candidate)) libraries.push_back(candidate.lexically_normal());
  // path's ordering compares component by component, each by its bytes.
  std::sort(libraries.begin(), libraries.end());
  libraries.erase(std::unique(libraries.begin(), libraries.end()), libraries.end());
  return libraries;
}

fs::path choose_model_library(const fs::path& data, std::string_view wanted, const EnvReader& env) {
  const std::vector<fs::path> libraries = model_libraries(data, env);
  std::vector<std::vector<std::string>> listed;
  // Each library is listed once and reused by both passes.
  for (const auto& library : libraries) listed.push_back(list_library_models(library));
  // A library holding the wanted model wins over one earlier in order that holds only chat models.
  for (size_t i = 0; i < libraries.size(); ++i)
    for (const auto& name : listed[i])
      if (model_name_matches(name, wanted)) return libraries[i];
  for (size_t i = 0; i < libraries.size(); ++i)
    for (const auto& name : listed[i])
      if (is_chat_model(name)) return libraries[i];
  // Also reached when the own library holds nothing useful.
  return data / "ollama" / "models";
}

std::vector<std::pair<std::string, std::string>> engine_environment(const fs::path& program, const fs::path& library,
                                                                    std::string_view base_url,
                                                                    const std::optional<std::string>& path) {
  const std::string folder = program.parent_path().string();
  return {{"OLLAMA_HOST", without_scheme(base_url)},
          {"OLLAMA_MODELS", library.string()},
          {"PATH", path ? folder + kPathListSeparator + *path : folder}};
}

std::expected<void, std::string> ensure_engine(const AppHandle& app, const fs::path& data, const std::string& wanted,
                                               const EngineStartOptions& o) {
  // Uses the options' address when given, else the shell state's; null when neither exists.
  EngineAddress* address = given_or_state(o.address, app, &AppState::engine_address);
  if (!address) return std::unexpected(not_set_up_text("start the local engine"));
  // 1. An engine on the standard port, whatever our own address says. Its status alone decides:
  // not a byte of the body is read (any other program on that port may stream without end).
  if (engine_answers_at(o.standard_url, o.standard_timeout)) {
    // Every later exchange now goes to the adopted engine. Nothing is stored in the slot, so it is
    // never stopped.
    address->set_override(o.standard_url);
    append_log(data, "Using the Ollama server already running on this PC. Quenlivar will not stop it.");
    emit_engine(app, 100, "");
    return {};
  }
  // 2. Our own engine, already answering.
  if (engine_answers(*address, o.answer_timeout)) {
    append_log(data, "Quenlivar's engine is already answering on its own port.");
    emit_engine(app, 100, "");
    return {};
  }
  // 3. A program already on this computer, else 4. the portable one.
  fs::path program;
  if (auto found = installed_program(data, o)) {
    program = *found;
    append_log(data, "Reusing Ollama already on this PC: " + program.string());
  } else {
    auto portable = portable_program(app, data, o);
    if (!portable) return std::unexpected(portable.error());
    program = *portable;
  }
  // 5. The library it serves.
  const fs::path library = choose_model_library(data, wanted, o.env);
  append_log(data, "Model library: " + library.string());

  // 6. Start.
  emit_engine(app, -1, "start");
  // Made before the start so OLLAMA_MODELS always names an existing folder.
  if (auto made = create_folder(library); !made) return std::unexpected(made.error());
  EngineSlot* slot = given_or_state(o.slot, app, &AppState::engine);
  // Started without an owner it would never be stopped.
  if (!slot) return std::unexpected(not_set_up_text("start the local engine"));
  // An engine of ours that stopped answering still holds our port: it goes first.
  stop_engine(*slot);
  SpawnOptions options;
  options.program = program;
  options.args = {"serve"};
  options.own_process_group = true;
  options.env = environment_with(engine_environment(program, library, address->base_url(), o.env("PATH")));
  auto child = Child::spawn(options);
  if (!child) return std::unexpected("Couldn't start the local engine: " + child.error());
  // Stored right after the spawn, so even an engine that never answers has an owner who stops it
  // later.
  store_engine(*slot, std::move(*child));

  // 7. Wait for it.
  for (int i = 0; i < o.answer_checks; ++i) {
    if (engine_answers(*address, o.answer_timeout)) return {};
    o.clock->sleep_for(o.check_pause);
  }
  // The engine is left running in the slot, to be stopped by the next start or by the exit step.
  return std::unexpected(std::string(kDidNotAnswer));
}

}  // namespace qv
