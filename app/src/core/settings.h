#pragma once
// The user's settings, kept in settings.json in the data folder. Nothing holds them in memory:
// every user reads the file at the moment it needs a value.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"

namespace qv {

struct Settings {
  std::string locale = "en";
  std::string transcript_language = "auto";
  std::string whisper_model = "small";
  std::string llm_model = "qwen2.5:7b-instruct-q4_K_M";
  std::optional<bool> summaries;  // unset until the first-run choice; only true switches notes on
  bool diarize = true;            // kept and returned; nothing consults it

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Reads one settings object: the four texts required, `summaries` absent/null/bool, `diarize`
// absent/bool, other keys ignored. The error names what is wrong.
std::expected<Settings, std::string> settings_from_json(const Json& j);

// The six keys in their fixed order.
Json settings_to_json(const Settings& s);

// The largest settings.json that is read. The file the program writes holds a few hundred bytes;
// a thousand times that leaves room for any hand-edited file, while a reader never holds more
// than this whatever stands under the name.
inline constexpr size_t kSettingsFileLimit = 1 << 20;

// Never fails: a file that cannot be used in full gives all six defaults. Only a regular file
// (a link to one will do) of at most kSettingsFileLimit bytes is read, and nothing under the name
// keeps the reader waiting: anything else counts as unreadable.
Settings load_settings(const std::filesystem::path& data_dir);
inline Settings get_settings(const std::filesystem::path& data_dir) { return load_settings(data_dir); }

// The settings file of one data folder and the lock its writers share: the Settings view and the
// preparation step may write at once. One per data folder (the program's lives in its state).
class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // Writes the file text (two-space indent, no final line break) whole (replace_file_whole: under
  // the fixed name settings.json.partial, renamed over settings.json), so neither a failed write
  // nor a crash loses the stored settings, and no temporary file outlives the next start. A folder
  // that cannot be flushed after the rename is logged (log_folder_not_flushed), never a failure.
  // Error: the operating system's text alone.
  std::expected<void, std::string> write(const Settings& s);

  // Reads the file, applies `change` and writes it back, while no other writer of this file can
  // run in between: a long-running writer changes only what it owns and keeps what the Settings
  // view saved meanwhile. The result is the record as written.
  std::expected<Settings, std::string> update(const std::function<void(Settings&)>& change);

 private:
  const std::filesystem::path data_dir_;
  std::mutex writer_;
};

// The fixed choices of the Settings view; case-sensitive, nothing trimmed.
Settings normalize_settings(Settings s);

// Normalises, writes and answers the record as stored.
std::expected<Settings, std::string> set_settings(SettingsFile& file, Settings s);

}  // namespace qv
