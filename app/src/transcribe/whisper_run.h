#pragma once
// One run of whisper-cli on one WAV file: started with a fixed command line, its progress read
// from standard error on a thread of its own and sent as `transcribe-progress` while the caller
// polls the program, then its JSON output read, deleted and cleaned into segments.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/claimed_names.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "core/meetings.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "transcribe/run_bound.h"

namespace qv {

struct WhisperRun {
  std::vector<Segment> segments;      // cleaned and merged, speaker "" in every one
  std::optional<std::string> language;  // as the output reports it
};

// The payload of `transcribe-progress`: {"meetingId", "pct"} in this order.
struct TranscribeProgress {
  std::string meeting_id;
  uint32_t pct = 0;
};
Json transcribe_progress_json(const TranscribeProgress& progress);

// Sends `transcribe-progress`; a failed emit is ignored.
void emit_transcribe_progress(const AppHandle& app, const std::string& meeting_id, uint32_t pct);

inline constexpr std::chrono::milliseconds kWhisperPollPeriod{80};
// A run that takes longer than this is taken as hung. The slowest model ("small", five beams) on
// two loaded AVX2 cores needs about 4.5 times its recording's length for dense speech, and
// seconds to load. A slower laptop core can take twice or three times as long, and a run cut
// short there would be cut short again at every try, so the bound is four times the measured
// need: a hang still ends, a slow computer still transcribes.
inline constexpr RunBound kWhisperTimeBound{std::chrono::minutes(5), 20};
inline constexpr const char* kWhisperTooLongText =
    "Whisper took too long on this recording and was stopped. Try again.";
// What a run answers when it was asked to stop: its meeting is gone, so nobody reads it.
inline constexpr const char* kWhisperStoppedText = "Whisper was stopped because its meeting was deleted.";
// How long a run that has ended waits for the progress its program wrote last: the reader is done
// as soon as the stream closes, which a grandchild still holding it can put off.
inline constexpr std::chrono::milliseconds kWhisperDrainLimit{2000};

struct WhisperRunOptions {
  std::chrono::milliseconds poll_period = kWhisperPollPeriod;
  std::chrono::milliseconds drain_limit = kWhisperDrainLimit;
  // Reads the time for the output file's name and waits between two polls.
  Clock* clock = &real_clock();
  // Milliseconds since the epoch for the output file's name; empty: `clock`.
  std::function<uint64_t()> now_ms;
  // Where the private run folder is made; empty: the system temporary folder.
  std::filesystem::path temp_root;
  // The output names that runs of this process hold, so two runs in one millisecond (two meetings
  // at once, or a job beside a transcribe_file command) never share a file and one meeting's
  // transcript is never read from the other's. Runs that may overlap must share one; empty: names
  // known to this run alone.
  ClaimedNames* output_names = nullptr;
  // Raised when the meeting is deleted: the program and its process group are killed, and the run
  // answers kWhisperStoppedText within a poll period.
  std::stop_token stop;
  // From the start, for the length of the WAV: past it the program is killed in the same way and
  // the run answers kWhisperTooLongText.
  RunBound time_bound = kWhisperTimeBound;
  // Told of whisper-cli while it runs, so the run's turn counts what it holds.
  ChildWatch watch;
};

// The run folder shared by every run of this process: private_temp_folder's
// "quenlivar-whisper-{pid}" under `temp_root` (empty: the system temporary folder).
std::expected<std::filesystem::path, std::string> whisper_run_folder(const std::filesystem::path& temp_root = {});

// Far above any real output file (a three-hour meeting writes about a megabyte).
inline constexpr size_t kMaxWhisperOutputBytes = size_t{32} << 20;

// The output file of a run that ended well, read (at most kMaxWhisperOutputBytes), cleaned into
// segments and deleted. Errors: "Whisper finished without a transcript." (no readable file; it
// stays), "Whisper's transcript is too large to read." (it is deleted), "Whisper's transcript
// couldn't be read." (broken JSON; it stays).
std::expected<WhisperRun, std::string> read_whisper_output(const std::filesystem::path& json_path);

// Runs `cli` to its end on `wav` and returns its cleaned segments and language. Each new
// percentage p (at most 100: see read_whisper_progress) becomes an event with
// pct = base + weight * p / 100 (32-bit, wrapping). The program runs in a process group of its own,
// killed only when the run is stopped or outlives its time bound; no failure emits an event.
std::expected<WhisperRun, std::string> run_whisper(const std::filesystem::path& cli,
                                                  const std::filesystem::path& model,
                                                  const std::filesystem::path& wav, std::string_view lang,
                                                  const AppHandle& app, const std::string& meeting_id,
                                                  uint32_t base, uint32_t weight,
                                                  const WhisperRunOptions& options = {});

// The progress reader: reads `err` to its end in 8192-byte steps, line by line, and sends every
// percentage that differs from the last one sent (starting from 0); a percentage above 100 counts
// as 100. Lines that are not valid UTF-8 are skipped; of a line longer than 4096 bytes only its
// last 4096 are read. It always reads on to the end, so the program never waits on a full pipe:
// a percentage that finds the channel full is dropped rather than waited for. It holds at most one
// line's end; a read error ends it. Owns everything it touches, so it may outlive the run.
void read_whisper_progress(UniqueFd err, Sender<uint32_t> sender);

// The run of ASCII digits right before the last '%' of `line`, as a 32-bit number.
std::optional<uint32_t> parse_progress_percent(std::string_view line);

}  // namespace qv
