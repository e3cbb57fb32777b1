#pragma once
// The program's log: logs/quenlivar.log in the data folder, one "YYYY-MM-DD HH:MM:SS message" line
// per entry, no levels and no rotation.
#include <filesystem>
#include <string_view>

namespace qv {

// Never reports anything and never throws: a log that cannot be written loses the entry.
void append_log(const std::filesystem::path& data_dir, std::string_view message);

}  // namespace qv
