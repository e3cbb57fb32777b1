#include "core/recording_names.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>

#include "common/local_time.h"
#include "common/path_inside.h"

namespace qv {
namespace {

constexpr const char* kStampFormat = "%Y-%m-%d-%H%M%S";
constexpr std::string_view kImportTempPrefix = "quenlivar-import-";
constexpr std::string_view kDeletionPrefix = "quenlivar-deleted-";

// An id that names one file of the folder and nothing else.
bool fits_a_file_name(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::filesystem::path next_recording_path(ClaimedNames& handed_out, const std::filesystem::path& recordings_dir,
                                          Clock& clock) {
  return next_recording_path(handed_out, recordings_dir, clock.now());
}

std::filesystem::path next_recording_path(ClaimedNames& handed_out, const std::filesystem::path& recordings_dir,
                                          std::chrono::system_clock::time_point now) {
  const std::string base = format_local_time(now, kStampFormat);
  auto candidate = [&](unsigned n) {
    return (recordings_dir / (n == 0 ? base + ".wav" : base + "-" + std::to_string(n + 1) + ".wav")).string();
  };
  auto exists = [](const std::string& path) {
    std::error_code ec;
    // Only a name known to exist is taken; one that cannot be checked fails later, where the
    // file is created, with the system's own text.
    const auto type = std::filesystem::symlink_status(path, ec).type();
    return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
  };
  return handed_out.claim_first(candidate, exists).keep();
}

std::optional<int64_t> recording_started_ms(std::string_view file_name) {
  constexpr std::string_view kExtension = ".wav";
  constexpr size_t kStampLength = 17;  // 2024-05-01-101010
  if (!file_name.ends_with(kExtension)) return std::nullopt;
  file_name.remove_suffix(kExtension.size());
  if (file_name.size() < kStampLength) return std::nullopt;
  const std::string_view stamp = file_name.substr(0, kStampLength);
  const std::string_view suffix = file_name.substr(kStampLength);
  if (!suffix.empty() && (suffix.size() < 2 || suffix[0] != '-' || !std::all_of(suffix.begin() + 1, suffix.end(), is_digit)))
    return std::nullopt;
  for (size_t i = 0; i < kStampLength; ++i) {
    const bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? stamp[i] != '-' : !is_digit(stamp[i])) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = number(stamp.substr(0, 4)) - 1900;
  tm.tm_mon = number(stamp.substr(5, 2)) - 1;
  tm.tm_mday = number(stamp.substr(8, 2));
  tm.tm_hour = number(stamp.substr(11, 2));
  tm.tm_min = number(stamp.substr(13, 2));
  tm.tm_sec = number(stamp.substr(15, 2));
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  // mktime mends a month 13 or a 25th hour into another moment: only a stamp that reads back the
  // same is a real time.
  const auto started = std::chrono::system_clock::from_time_t(secs);
  if (format_local_time(started, kStampFormat) != stamp) return std::nullopt;
  return static_cast<int64_t>(secs) * 1000;
}

std::filesystem::path import_temp_path(const std::filesystem::path& destination) {
  return destination.parent_path() / (std::string(kImportTempPrefix) + destination.filename().string());
}

bool is_import_temp_name(std::string_view file_name) { return file_name.starts_with(kImportTempPrefix); }

std::optional<std::filesystem::path> deletion_path(const std::filesystem::path& recordings_dir,
                                                   const std::string& meeting_id) {
  std::string name = std::string(kDeletionPrefix) + meeting_id;
  // A plain id too long for the mark's name goes as one that can be no file name: without a mark.
  if (!fits_a_file_name(meeting_id) || !is_plain_file_name(name)) return std::nullopt;
  return recordings_dir / name;
}

std::optional<std::string> deleted_meeting_id(std::string_view file_name) {
  if (!file_name.starts_with(kDeletionPrefix)) return std::nullopt;
  file_name.remove_prefix(kDeletionPrefix.size());
  if (!fits_a_file_name(file_name)) return std::nullopt;
  return std::string(file_name);
}

}  // namespace qv
