#pragma once
// Downloads the page starts (an exported meeting) land in the user's Downloads folder under the
// suggested name, never over an existing file.
#include <webkit2/webkit2.h>

namespace qv::window {

void watch_downloads(WebKitWebContext* context);

}  // namespace qv::window
