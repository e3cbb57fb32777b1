#pragma once
// The meeting library: meetings.db in the data folder, with its full-text index.
#include <expected>
#include <filesystem>
#include <string>

#include "core/sqlite_handle.h"

namespace qv {

// Opens (creating when missing) the library, switches it to WAL and makes sure the table, the
// full-text index and its triggers exist. Errors: "Couldn't open the meeting library: {}" and
// "Couldn't prepare the meeting library: {}". A library without full-text search still opens.
std::expected<Db, std::string> open_library(const std::filesystem::path& data_dir);

}  // namespace qv
