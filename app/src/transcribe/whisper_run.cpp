#include "transcribe/whisper_run.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "common/io_error.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "transcribe/transcript_assembly.h"
#include "transcribe/whisper_output.h"

namespace qv {

namespace {

constexpr const char* kFailed = "Whisper couldn't transcribe that recording.";
constexpr const char* kNoTranscript = "Whisper finished without a transcript.";
constexpr const char* kUnreadable = "Whisper's transcript couldn't be read.";
constexpr const char* kTooLarge = "Whisper's transcript is too large to read.";

// A progress line is short: of a longer one only its end is kept, where the percentage stands.
constexpr size_t kProgressLineTail = 4096;

// A real run prints a few dozen percentages in all; one that prints a changed one on every line
// must not queue them, nor their events, without bound between two polls.
constexpr size_t kProgressQueueCapacity = 256;

// Ends a run whose program must not go on: it and everything it started are killed and reaped.
std::unexpected<std::string> stop_run(Child& child, const char* text) {
  child.kill_tree();
  (void)child.wait();
  return std::unexpected(std::string(text));
}

uint64_t epoch_ms(Clock& clock) {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(clock.now().time_since_epoch()).count());
}

std::string whisper_language_arg(std::string_view lang) {
  if (lang == "en" || lang == "es" || lang == "auto") return std::string(lang);
  return "auto";
}

}  // namespace

Json transcribe_progress_json(const TranscribeProgress& progress) {
  Json j = Json::object();
  j["meetingId"] = progress.meeting_id;
  j["pct"] = progress.pct;
  return j;
}

void emit_transcribe_progress(const AppHandle& app, const std::string& meeting_id, uint32_t pct) {
  emit_quietly(app, "transcribe-progress", [&] { return transcribe_progress_json({meeting_id, pct}); });
}

std::expected<WhisperRun, std::string> read_whisper_output(const std::filesystem::path& json_path) {
  auto bytes = read_file_at_most(json_path, kMaxWhisperOutputBytes);
  if (!bytes) {
    if (bytes.error() == BoundedReadError::unreadable) return std::unexpected(kNoTranscript);
    // Of no use to anyone, and large: it goes at once.
    std::error_code ec;
    std::filesystem::remove(json_path, ec);
    return std::unexpected(kTooLarge);
  }
  auto output = parse_whisper_output(std::move(*bytes));
  if (!output) return std::unexpected(kUnreadable);
  std::error_code ec;
  std::filesystem::remove(json_path, ec);
  return WhisperRun{merge_segments(drop_noise_segments(std::move(output->segments))), std::move(output->language)};
}

std::optional<uint32_t> parse_progress_percent(std::string_view line) {
  const size_t percent = line.rfind('%');
  if (percent == std::string_view::npos) return std::nullopt;
  size_t begin = percent;
  while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') --begin;
  if (begin == percent) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(line.data() + begin, line.data() + percent, value);
  if (ec != std::errc() || end != line.data() + percent) return std::nullopt;
  return value;
}

void read_whisper_progress(UniqueFd err, Sender<uint32_t> sender) {
  try {
    uint32_t last = 0;
    std::string line;  // the end of the line being read: at most kProgressLineTail bytes
    bool cut = false;  // its beginning was dropped
    auto keep = [&](std::string_view piece) {
      const size_t total = line.size() + piece.size();
      if (total > kProgressLineTail) {
        cut = true;
        if (piece.size() >= kProgressLineTail) {
          line.assign(piece.substr(piece.size() - kProgressLineTail));
          return;
        }
        line.erase(0, total - kProgressLineTail);
      }
      line.append(piece);
    };
    auto take_line = [&] {
      std::string_view text = line;
      // A cut can fall inside a character: its continuation bytes lost their lead byte.
      for (int i = 0; cut && i < 3 && !text.empty() && (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80; ++i)
        text.remove_prefix(1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (auto p = is_valid_utf8(text) ? parse_progress_percent(text) : std::nullopt) {
        // whisper-cli reports more than 100 when its last window reaches past the end of the audio.
        const uint32_t pct = std::min(*p, 100u);
        // Never waits for room: the pipe must be drained whatever the run does with the values.
        if (pct != last && sender.try_send(pct) == SendResult::ok) last = pct;
      }
      line.clear();
      cut = false;
    };
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(err.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of stream, or an error that would only repeat: either way the reader is done.
      if (n <= 0) break;
      // Each byte is looked at once, whatever the length of the line it belongs to.
      std::string_view rest(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        keep(rest.substr(0, nl));
        take_line();
      }
      keep(rest);
    }
    if (!line.empty()) take_line();
  } catch (...) {
    // Nothing may escape a thread; the run just sees the sender gone.
  }
}

std::expected<std::filesystem::path, std::string> whisper_run_folder(const std::filesystem::path& temp_root) {
  const std::string name = "quenlivar-whisper-" + std::to_string(::getpid());
  return temp_root.empty() ? private_temp_folder(name) : private_folder(temp_root, name);
}

std::expected<WhisperRun, std::string> run_whisper(const std::filesystem::path& cli,
                                                  const std::filesystem::path& model,
                                                  const std::filesystem::path& wav, std::string_view lang,
                                                  const AppHandle& app, const std::string& meeting_id,
                                                  uint32_t base, uint32_t weight,
                                                  const WhisperRunOptions& options) {
  auto folder = whisper_run_folder(options.temp_root);
  if (!folder) return std::unexpected(folder.error());
  const uint64_t ms = options.now_ms ? options.now_ms() : epoch_ms(*options.clock);
  // Kept for the whole run of the program: an output a failed run left behind is never read as a
  // later run's.
  ClaimedNames own_names;
  const std::filesystem::path out_base =
      (options.output_names ? *options.output_names : own_names)
          .claim_first([&](unsigned n) { return (*folder / ("note-" + std::to_string(ms) + "-" + std::to_string(n))).string(); })
          .keep();

  // The reader runs before the program starts: if no thread can be had, nothing is left running.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("Couldn't start Whisper: " + io_error_text(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  auto [sender, progress] = make_channel<uint32_t>(kProgressQueueCapacity);
  try {
    std::thread(read_whisper_progress, std::move(read_end), std::move(sender)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("Couldn't start Whisper: " + io_error_text(e.code()));
  }

  SpawnOptions spawn;
  spawn.program = cli;
  spawn.args = {"-m", model.string(),    "-f",  wav.string(), "-l", whisper_language_arg(lang),
                "-oj", "-of", out_base.string(), "-pp", "-nth", "0.8", "-nf", "-t", "4"};
  std::vector<std::pair<std::string, std::string>> vars;
  // The folder as written: "" for a bare name; no variable for a path without any parent.
  if (cli.has_relative_path()) vars.emplace_back("LD_LIBRARY_PATH", cli.parent_path().string());
  spawn.env = environment_with(vars);
  // The real program prints every segment on standard output; an unread pipe would stall it.
  spawn.out = Stdio::Null;
  spawn.err = Stdio::Fd;
  spawn.err_fd = write_end.get();
  // So a stop reaches whatever the program itself started.
  spawn.own_process_group = true;
  auto child = Child::spawn(spawn);
  // Only the child may hold the write end now, so the reader ends when the program does (or at
  // once when it never started).
  write_end.reset();
  if (!child) return std::unexpected("Couldn't start Whisper: " + child.error());
  const ChildWatched watched(options.watch, child->pid());

  auto emit_queued = [&] {
    while (auto p = progress.try_recv()) emit_transcribe_progress(app, meeting_id, base + weight * *p / 100);
  };
  const auto give_up_at = options.clock->steady_now() + options.time_bound.for_length(recording_length(wav));
  for (;;) {
    emit_queued();
    auto status = child->try_wait_checked();
    if (!status) {
      // Left to finish on its own: the run never stops the program.
      child->detach();
      return std::unexpected("Whisper stopped unexpectedly: " + status.error());
    }
    if (!*status) {
      if (options.stop.stop_requested()) return stop_run(*child, kWhisperStoppedText);
      if (options.clock->steady_now() >= give_up_at) return stop_run(*child, kWhisperTooLongText);
      options.clock->sleep_for(options.poll_period);
      continue;
    }
    if (!(*status)->success()) return std::unexpected(kFailed);
    break;
  }
  // The lines written just before the end may not have reached the reader yet: it passes them on
  // until the stream closes, within the limit.
  const auto drained_by = options.clock->steady_now() + options.drain_limit;
  while (auto p = progress.recv_until(drained_by, *options.clock))
    emit_transcribe_progress(app, meeting_id, base + weight * *p / 100);
  progress.close();
  std::filesystem::path json_path = out_base;
  json_path += ".json";
  return read_whisper_output(json_path);
}

}  // namespace qv
