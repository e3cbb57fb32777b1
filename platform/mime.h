#pragma once
// Media types by file extension, for the page files and the asset protocol.
#include <string>
#include <string_view>

namespace qv {

// The extension is compared ignoring letter case; unknown ones are "application/octet-stream".
std::string mime_for_path(std::string_view path);

}  // namespace qv
