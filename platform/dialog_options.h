#pragma once
// What the page asks of the file-open dialog, and the GTK patterns that match extensions in any
// letter case (GTK's own patterns are case-sensitive; "CALL.MP3" must be listed too).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/shell.h"

namespace qv {

struct DialogRequest {
  OpenDialogOptions options;
  bool multiple = false;
  bool directory = false;
};

// Reads {title, multiple, directory, filters: [{name, extensions}]}; whatever is missing or of
// another type keeps its default.
DialogRequest read_dialog_request(const Json& args);

// "wav" -> "*.[wW][aA][vV]"; characters that are not letters stay as they are, glob specials escaped.
std::string case_insensitive_glob(const std::string& extension);

// The answer for the page: null when cancelled, one path, or a list when several were allowed.
Json dialog_answer(const std::vector<std::string>& chosen, bool multiple);

// A free name for a download in `folder`: the suggested base name, or "name (1).ext", "name (2).ext"...
// when that is taken (a download never overwrites a file). A suggestion with folder parts or
// nothing usable becomes "download".
// `reserved` names paths already promised to downloads still under way.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& suggested,
                                         const std::function<bool(const std::filesystem::path&)>& reserved = {});

}  // namespace qv
