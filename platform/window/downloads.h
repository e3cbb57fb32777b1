#pragma once
// Downloads the page starts (an exported meeting) land in the user's Downloads folder under the
// suggested name, never over an existing file.
#include <webkit2/webkit2.h>

#include "common/claimed_names.h"

namespace qv::window {

// `handed_out` keeps the names given to downloads of this run (two exports started at once must not
// be given the same free name before either file exists); it must outlive the context.
void watch_downloads(WebKitWebContext* context, ClaimedNames& handed_out);

}  // namespace qv::window
