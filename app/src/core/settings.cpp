/*
 * Converts the user's settings between JSON and the Settings record, reads them from settings.json
 * and writes them back. load_settings reads a bounded file, parses it strictly and checks it with
 * settings_from_json; any failure on that path gives the defaults, never a partly filled record.
 * SettingsFile's write and update take the same mutex, so update's read, change and write run as
 * one step against other writers of that object. set_settings normalises the record before
 * writing, so what is stored is what it returns.
 */
#include "core/settings.h"

#include <mutex>

#include "common/files.h"
#include "common/text.h"
#include "core/data_layout.h"
#include "core/log.h"

namespace qv {
namespace {

// Describes a value's JSON type for error texts; booleans, strings and numbers also show their
// value, for example "integer `3`".
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + dump_json(v);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + dump_json(v) + "`";
    case Json::value_t::number_float: return "floating point `" + dump_json(v) + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Tells a missing key apart from a key with a value that is not a string.
std::expected<std::string, std::string> required_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected("invalid type: " + kind_of(*it) + ", expected a string for `" + key + "`");
  return it->get<std::string>();
}

}  // namespace

Settings default_settings() { return Settings{}; }

// The four texts are checked in a fixed order and the first error is returned; a failure never
// returns a partly filled record.
std::expected<Settings, std::string> settings_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected("invalid type: " + kind_of(j) + ", expected struct Settings");
  Settings s;
  auto locale = required_text(j, "locale");
  if (!locale) return std::unexpected(locale.error());
  auto language = required_text(j, "transcriptLanguage");
  if (!language) return std::unexpected(language.error());
  auto whisper = required_text(j, "whisperModel");
  if (!whisper) return std::unexpected(whisper.error());
  auto llm = required_text(j, "llmModel");
  if (!llm) return std::unexpected(llm.error());
  s.locale = *locale;
  s.transcript_language = *language;
  s.whisper_model = *whisper;
  s.llm_model = *llm;
  // An absent or null `summaries` leaves it unset, which keeps the first-run choice still open.
  if (auto it = j.find("summaries"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean())
      return std::unexpected("invalid type: " + kind_of(*it) + ", expected a boolean for `summaries`");
    s.summaries = it->get<bool>();
  }
  if (auto it = j.find("diarize"); it != j.end()) {
    // Unlike `summaries`, a null here is a wrong type, not an absent value.
    if (!it->is_boolean())
      return std::unexpected("invalid type: " + kind_of(*it) + ", expected a boolean for `diarize`");
    s.diarize = it->get<bool>();
  }
  return s;
}

Json settings_to_json(const Settings& s) {
  Json j = Json::object();
  j["locale"] = s.locale;
  j["transcriptLanguage"] = s.transcript_language;
  j["whisperModel"] = s.whisper_model;
  j["llmModel"] = s.llm_model;
  // An unset `summaries` is written as null, so reading the file back leaves it unset again.
  j["summaries"] = s.summaries ? Json(*s.summaries) : Json(nullptr);
  j["diarize"] = s.diarize;
  return j;
}

Settings load_settings(const std::filesystem::path& data_dir) {
  // A link is followed: settings.json may be kept elsewhere (among a user's dotfiles). A FIFO, a
  // device or a file past the bound counts as unreadable, like a missing file.
  auto text = read_file_at_most(settings_path(data_dir), kSettingsFileLimit, Links::follow);
  // Each failure below returns all six defaults; one bad field discards the whole file.
  if (!text) return default_settings();
  auto parsed = parse_strict(*text);
  if (!parsed) return default_settings();
  auto s = settings_from_json(*parsed);
  if (!s) return default_settings();
  return *s;
}

namespace {

// The caller holds the file's writer lock; other programs on this data folder take turns in
// replace_file_whole.
std::expected<void, std::string> write_settings_locked(const std::filesystem::path& data_dir, const Settings& s) {
  // Mode 0600 limits the file to its owner.
  return replace_file_whole(settings_path(data_dir), dump_json_pretty(settings_to_json(s)),
                            log_folder_not_flushed(data_dir), 0600);
}

}  // namespace

std::expected<void, std::string> SettingsFile::write(const Settings& s) {
  std::lock_guard<std::mutex> lock(writer_);
  return write_settings_locked(data_dir_, s);
}

std::expected<Settings, std::string> SettingsFile::update(const std::function<void(Settings&)>& change) {
  std::lock_guard<std::mutex> lock(writer_);
  // Reading under the lock means no write through this object can land between this read and the
  // write below. An unreadable file gives defaults, which `change` then edits.
  Settings s = load_settings(data_dir_);
  change(s);
  if (auto w = write_settings_locked(data_dir_, s); !w) return std::unexpected(w.error());
  return s;
}

Settings normalize_settings(Settings s) {
  // The checks are exact: "ES" or "es " becomes "en", and a whisper model such as "large" becomes
  // "small".
  if (s.locale != "es") s.locale = "en";
  if (s.transcript_language != "auto" && s.transcript_language != "en" && s.transcript_language != "es")
    s.transcript_language = "en";
  if (s.whisper_model != "base") s.whisper_model = "small";
  // An empty or whitespace-only model name falls back to the default name.
  if (is_blank(s.llm_model)) s.llm_model = default_settings().llm_model;
  return s;
}

std::expected<Settings, std::string> set_settings(SettingsFile& file, Settings s) {
  s = normalize_settings(std::move(s));
  if (auto w = file.write(s); !w) return std::unexpected(w.error());
  return s;
}

}  // namespace qv
