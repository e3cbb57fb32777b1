#pragma once
// Placing files taken out of an unpacked archive. A program is placed last and through a temporary
// name, so a copy that breaks off part-way never leaves a program that looks installed (a present
// program is never fetched again) beside missing libraries.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qv {

// Copies `from` (links followed) to `to`.
using FileCopier = std::function<std::expected<void, std::string>(const std::filesystem::path& from,
                                                                  const std::filesystem::path& to)>;

// Copies `from` to a temporary name beside `to` and renames it over `to`, so `to` only ever names a
// whole copy, its mode cut by the umask (placed_mode). Error: the system's text.
std::expected<void, std::string> place_file(const std::filesystem::path& from, const std::filesystem::path& to);

struct FlatCopy {
  std::filesystem::path root;  // only entries whose real path lies inside it are taken
  std::string skip;            // a file name left out (the program, which its caller places last)
  FileCopier copy = place_file;
};

// Copies every regular file lying directly in `source` (links followed) into `dest` under its own
// name; folders and entries of another kind are passed over, as is anything that leads outside the
// root. Errors (listing, an entry that cannot be read, a copy): the file system's own text. Files
// copied before an error stay.
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& dest,
                                              const FlatCopy& rules);

}  // namespace qv
