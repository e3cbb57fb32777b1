#pragma once
// Whether a path lies inside a folder: the one test for every place that hands out, unpacks or
// removes files only within a folder of its own.
#include <filesystem>
#include <string_view>

namespace qv {

// Whether `path` equals `root` or lies below it, compared by whole components, so a sibling
// "data2" is not inside "data". Nothing on disk is looked at.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `name` names one entry of a folder and nothing else: not empty, not "." or "..",
// without '/' or NUL (which would end it early in every system call), and no longer than a file
// name can be (NAME_MAX bytes), which no entry could have. A path joined from a folder and such a
// name stays in that folder; names read from outside (a stored id, a file's text) are checked with
// this before they become part of one.
bool is_plain_file_name(std::string_view name);

// Whether `entry`'s real path (links and ".." resolved) lies inside `folder`'s real path; false
// when either cannot be resolved. A link may point anywhere on this computer: only this test sees
// where it leads.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& entry);

}  // namespace qv
