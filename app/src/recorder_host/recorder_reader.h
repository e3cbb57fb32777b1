#pragma once
// The reader thread of one recorder child: turns its standard output into events, forwards each
// to the page as `recorder-event` (through the current recording, which notes what it changes)
// and then hands it to the command waiting for an answer.
#include <memory>

#include "platform/process.h"
#include "recorder_host/recorder_host.h"

namespace qv {

// Runs until the recorder's output ends or cannot be read, then closes it and drops the sender of
// a command still waiting in `slot`, which then finds its channel closed. Never throws.
void recorder_reader(std::shared_ptr<CurrentRecording> current, std::shared_ptr<ReplySlot> slot, UniqueFd out) noexcept;

}  // namespace qv
