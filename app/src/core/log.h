#pragma once
// The program's log: logs/quenlivar.log in the data folder, one "YYYY-MM-DD HH:MM:SS message" line
// per entry, no levels and no rotation.
#include <filesystem>
#include <string_view>

#include "common/files.h"

namespace qv {

// logs/quenlivar.log in `data_dir`.
std::filesystem::path log_file(const std::filesystem::path& data_dir);

// Never reports anything and never throws: a log that cannot be written loses the entry.
void append_log(const std::filesystem::path& data_dir, std::string_view message);

// Where the writers of the data folder (the settings, the transcript copies, the deletion marks)
// report a folder they could not flush after their change was made: "Couldn't flush the folder
// {folder} to the disk: {reason}" in this log. On a file system that cannot flush folders every
// save stands all the same.
FolderNotFlushed log_folder_not_flushed(const std::filesystem::path& data_dir);

}  // namespace qv
