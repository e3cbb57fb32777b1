#pragma once
// Whether a path lies inside a folder: the one test for every place that hands out, unpacks or
// removes files only within a folder of its own.
#include <filesystem>

namespace qv {

// Whether `path` equals `root` or lies below it, compared by whole components, so a sibling
// "data2" is not inside "data". Nothing on disk is looked at.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `entry`'s real path (links and ".." resolved) lies inside `folder`'s real path; false
// when either cannot be resolved. A link may point anywhere on this computer: only this test sees
// where it leads.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& entry);

}  // namespace qv
