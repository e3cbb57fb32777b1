#pragma once
// Recordings the library never heard of. When the program ends while it records (a crash, a kill,
// a power cut), the recorder still finishes its WAV once its input closes, but a meeting row is
// only written when the recording stops. So at start-up, before the page loads, each finished
// recording in `recordings` that no meeting names becomes a meeting as a stopped recording would
// have (status "recorded", its length from the WAV, its start from its name), and the Library's
// keeper transcribes it. What an import cut short left behind (its temporary file) is removed, and
// a deletion cut short is finished (finish_deletion); a recording that a deletion mark still names
// is never adopted. A file that a living process still holds (claim_unwritten: a second Quenlivar
// recording or importing into the same folder) is left alone.
#include <filesystem>

#include "core/meeting_library.h"

namespace qv {

// One log line per file it adopts, leaves alone or removes; nothing here fails the start. A WAV
// that is not a readable recording (a damaged header, no samples, another format) stays as it is.
void adopt_unlisted_recordings(Library& library, const std::filesystem::path& data_dir);

// The meeting of a recording whose recorder has let go of it (it stopped, or it died), made once:
// the file is held (claim_let_go) while the library is asked whether a meeting names it already
// (a second Quenlivar's start-up may have adopted it since the recorder let go), and a row is
// inserted only when none does. A file still held by then, or that cannot be opened, is listed
// all the same, as before.
std::expected<Meeting, std::string> list_recording_once(Library& library, const std::filesystem::path& wav,
                                                        uint64_t duration_ms, const std::string& language);

}  // namespace qv
