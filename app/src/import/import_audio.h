#pragma once
// The page command `import_audio`: an audio file the user picked becomes a new meeting, its
// recording converted into the recordings folder.
#include <expected>
#include <string>

#include "app_state.h"
#include "import/audio_convert.h"
#include "core/meetings.h"

namespace qv {

// `path` as the page sent it (White_Space around it is dropped). Answers the new meeting, status
// "recorded", or the error text. The source file is never changed. The recording appears under its
// name in `recordings` only once complete; a failed conversion leaves nothing there.
std::expected<Meeting, std::string> import_audio(AppState& state, const std::string& path,
                                                 const ConvertOptions& convert = {});

}  // namespace qv
