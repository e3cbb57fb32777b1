#include "recorder_host/recorder_reader.h"

#include <errno.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/recorder_protocol.h"
#include "common/text.h"

namespace qv {
namespace {

constexpr size_t kReadChunk = 8192;

void handle_line(CurrentRecording& current, ReplySlot& slot, std::string_view line) {
  // A line that is not UTF-8 is dropped like any unreadable line; ending the reader here would
  // leave a running recorder that no command could reach again.
  if (!is_valid_utf8(line)) return;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto event = rec::parse_recorder_event(line);
  if (!event) return;

  // The page hears of the event first, so an answer is on its way there before its command goes on.
  current.forward(*event);
  auto sender = slot.lock();  // a lock broken by a crashed holder is used all the same
  if (*sender) {
    try {
      (*sender)->send(std::move(*event));
    } catch (...) {
    }
  }
}

}  // namespace

void recorder_reader(std::shared_ptr<CurrentRecording> current, std::shared_ptr<ReplySlot> slot, UniqueFd out) noexcept {
  try {
    std::string buffered;   // bytes of the line being assembled, possibly more lines after it
    size_t scanned = 0;     // no "\n" before this offset of `buffered`
    char chunk[kReadChunk];
    for (;;) {
      ssize_t n = ::read(out.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        buffered.clear();  // a failed read ends the output; a broken line is not guessed at
        break;
      }
      if (n == 0) break;
      buffered.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buffered.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
        handle_line(*current, *slot, std::string_view(buffered).substr(start, nl + 1 - start));
        start = nl + 1;
      }
      buffered.erase(0, start);
      scanned = buffered.size();
    }
    // A last line without "\n" before the end of the output still counts.
    if (!buffered.empty()) handle_line(*current, *slot, buffered);
  } catch (...) {
  }
  out.reset();
  try {
    // The output has ended: a command still waiting hears at once that no answer will come.
    slot->lock()->reset();
  } catch (...) {
  }
}

}  // namespace qv
