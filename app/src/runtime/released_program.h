#pragma once
// A program taken out of a published release: the listing, the first matching asset, its download
// (checked against the listed digest when there is one), a fresh unpacking and the program found
// inside what was unpacked.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace qv {

struct ReleasedProgram {
  std::string listing_url;
  std::function<bool(std::string_view asset_name)> matches;
  std::string phase;               // of the download's `bootstrap` events
  std::string label;               // names the download in its events and in the log
  std::filesystem::path archive;   // where the asset is downloaded to (it stays)
  std::filesystem::path folder;    // emptied and unpacked into
  std::string program;             // the file name looked for, five levels deep
};

// The caller's own words for what can go wrong.
struct ReleasedProgramTexts {
  std::string no_answer;          // followed by the client's text
  std::string refused_open;       // before the status, e.g. "404 Not Found"
  std::string refused_close;      // after it
  std::string not_published;      // no matching asset
  std::string not_in_archive;     // no program inside the folder
};

// The program's path inside `folder`. An asset without a digest is accepted and logged as
// "Downloaded {label} without a published checksum.". A program that leads out of the folder
// counts as not found. Other errors: the listing's decoding text, and the texts of download_file
// and extract_archive.
std::expected<std::filesystem::path, std::string> fetch_released_program(const AppHandle& app,
                                                                         const std::filesystem::path& data,
                                                                         const ReleasedProgram& release,
                                                                         const ReleasedProgramTexts& texts);

// Empties `folder` (a failure to remove is ignored), makes it and unpacks `archive` into it.
std::expected<void, std::string> unpack_fresh(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace qv
