#include "transcribe/meeting_transcription.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include "common/io_error.h"
#include "common/path_inside.h"
#include "core/meeting_files.h"
#include "core/log.h"
#include "core/settings.h"
#include "transcribe/recording_channels.h"
#include "transcribe/stems_folder.h"
#include "transcribe/transcript_assembly.h"
#include "transcribe/whisper_output.h"
#include "transcribe/whisper_tool.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kMinPeak = 800;
constexpr uint32_t kMinMean = 90;
constexpr uint64_t kLouderFactor = 6;

// What a road hands on: its segments and the first detected language ("" for none).
struct RoadResult {
  std::vector<Segment> segments;
  std::string detected;
};

void emit_diarize_progress(const AppHandle& app, const std::string& meeting_id, bool done) {
  emit_quietly(app, "diarize-progress", [&] { return diarize_progress_json({meeting_id, done}); });
}

// Removes `path` when it is a file or link of our own; a folder or another user's file stays.
void remove_own_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlink(path.c_str());
}

class Transcription {
 public:
  Transcription(const AppHandle& app, AppState& state, const std::string& id, const TranscribeOptions& options,
                TranscriptionTurns::Place place)
      : app_(app), state_(state), id_(id), options_(options), place_(std::move(place)) {}

  std::expected<Meeting, std::string> run() {
    auto meeting = state_.library.in_one_hold([&](MeetingRows& rows) -> std::expected<Meeting, std::string> {
      auto read = rows.read(id_);
      if (!read) return read;
      if (auto marked = rows.write_status(id_, "transcribing", ""); !marked) return std::unexpected(marked.error());
      return read;
    });
    if (!meeting) return std::unexpected(meeting.error());
    const std::string wav = meeting->wav_path;
    const std::string language = meeting->language;

    const Settings settings = load_settings(state_.data_dir);
    auto model = find_whisper_model(whisper_model_dirs(state_.data_dir), settings.whisper_model);
    auto cli = find_whisper_cli(state_.data_dir);
    if (!model) return fail(model.error());
    if (!cli) return fail(cli.error());
    model_ = *model;
    cli_ = *cli;

    // Before the channels are split, so a meeting that waits holds no files in the temporary folder.
    TranscriptionTurns& turns = options_.turns ? *options_.turns : state_.transcription_turns;
    turn_ = turns.take(options_.stop, whisper_run_bytes(model_), std::move(place_));
    if (!turn_) return std::unexpected(std::string(kWhisperStoppedText));

    // A file that does not open as a WAV goes to whisper-cli as it is.
    auto channels = open_recording(wav);
    auto road = channels && *channels >= 2 ? two_channels(wav, language) : whole_file(wav, language);
    if (!road) return fail(road.error());

    const std::string to_store = stored_language(language, road->detected);
    label_speakers(road->segments, wav);
    // The heavy steps are done: the next meeting may run while this one stores.
    turn_ = {};
    // Its meeting is gone: nothing is stored for it.
    if (stopped()) return std::unexpected(std::string(kWhisperStoppedText));
    return store(merge_segments(std::move(road->segments)), to_store);
  }

 private:
  WhisperRunOptions run_options() {
    WhisperRunOptions o;
    o.poll_period = options_.poll_period;
    o.clock = options_.clock;
    o.temp_root = options_.temp_root;
    o.output_names = &state_.temp_names;
    o.stop = options_.stop;
    o.time_bound = options_.whisper_time_bound;
    o.watch = tool_watch();
    return o;
  }

  DiarizeOptions diarize_options() {
    DiarizeOptions o;
    o.stop = options_.stop;
    o.watch = tool_watch();
    return o;
  }

  // Tells the turn of each tool the run starts, so what the tool holds counts as no longer lacking.
  ChildWatch tool_watch() {
    return [this](std::optional<pid_t> pid) { turn_.tool(pid); };
  }

  bool stopped() const { return options_.stop.stop_requested(); }

  // The failures of the tool lookups and the roads leave the meeting marked, unless it is gone.
  std::unexpected<std::string> fail(const std::string& text) {
    if (stopped()) return std::unexpected(std::string(kWhisperStoppedText));
    if (auto marked = state_.library.write_status(id_, "error", text); !marked)
      return std::unexpected(marked.error());
    return std::unexpected(text);
  }

  std::expected<RoadResult, std::string> whole_file(const std::string& wav, const std::string& language) {
    auto run = run_whisper(cli_, model_, wav, language, app_, id_, 0, 100, run_options());
    if (!run) return std::unexpected(run.error());
    return RoadResult{std::move(run->segments), run->language.value_or("")};
  }

  std::expected<RoadResult, std::string> two_channels(const std::string& wav, const std::string& language) {
    auto channels = transcribe_channels(wav, language);
    if (!channels) return std::unexpected(channels.error());
    // Both channels quiet: the stems are gone and their folder given back before this run.
    if (!*channels) return whole_file(wav, language);
    return std::move(**channels);
  }

  // Nothing when no channel is worth a run. The channel files go on every way out.
  std::expected<std::optional<RoadResult>, std::string> transcribe_channels(const std::string& wav,
                                                                            const std::string& language) {
    auto stems = StemsFolder::take(state_.temp_names, options_.temp_root);
    if (!stems) return std::unexpected(stems.error());
    auto mic_peak = extract_channel(wav, stems->mic(), 0);
    if (!mic_peak) return std::unexpected(mic_peak.error());
    auto system_peak = extract_channel(wav, stems->system(), 1);
    if (!system_peak) return std::unexpected(system_peak.error());
    const uint32_t mic_mean = mean_abs_sample(stems->mic());
    const uint32_t system_mean = mean_abs_sample(stems->system());

    std::vector<ChannelStem> kept;
    if (!channel_dropped(*mic_peak, mic_mean, system_mean)) kept.push_back({stems->mic(), "mic", mic_mean});
    if (!channel_dropped(*system_peak, system_mean, mic_mean)) kept.push_back({stems->system(), "system", system_mean});
    if (kept.empty()) return std::nullopt;
    keep_louder_stem(kept);

    const uint32_t n = static_cast<uint32_t>(kept.size());
    std::string run_language = language;
    RoadResult result;
    std::vector<Segment> combined;
    for (uint32_t i = 0; i < n; ++i) {
      auto run = run_whisper(cli_, model_, kept[i].path, run_language, app_, id_, i * 100 / n, 100 / n, run_options());
      if (!run) return std::unexpected(run.error());
      size_t survived = 0;
      for (auto& segment : run->segments) {
        std::string text = trim_text(segment.text);
        if (text.empty() || is_noise_text(text)) continue;
        segment.text = std::move(text);
        segment.speaker = kept[i].label;
        combined.push_back(std::move(segment));
        ++survived;
      }
      // A channel that only heard noise says nothing about the language.
      if (survived > 0) {
        const std::string detected = run->language.value_or("");
        if (result.detected.empty()) result.detected = detected;
        if (run_language == "auto" && !detected.empty()) run_language = detected;
      }
    }
    combined = drop_repeated_segments(std::move(combined));
    sort_segments(combined);
    result.segments = merge_segments(std::move(combined));
    stems->remove_files();
    emit_transcribe_progress(app_, id_, 100);
    return result;
  }

  // Never fails the transcription: what goes wrong is logged and the segments keep what they had.
  void label_speakers(std::vector<Segment>& segments, const std::string& wav) {
    const SpeakerTools& tools = options_.speakers;
    const fs::path& data = state_.data_dir;
    if (!tools.ready(data)) {
      append_log(data, "Downloading speaker tools on this PC.");
      if (auto installed = tools.install(app_, data); !installed) {
        append_log(data, "Speaker tools could not download; keeping the unlabeled transcript. " + installed.error());
        return;
      }
    }
    emit_diarize_progress(app_, id_, false);
    std::optional<std::string> failure;
    const auto has = [&](const char* speaker) {
      return std::any_of(segments.begin(), segments.end(), [&](const Segment& s) { return s.speaker == speaker; });
    };
    if (segments.empty() || has("mic") || has("system")) {
      // A two-channel result: only the system channel can hold more than one voice.
      if (has("system")) failure = label_system_channel(segments, wav);
    } else {
      auto turns = tools.diarize(data, wav, diarize_options());
      if (!turns) failure = turns.error();
      else label_from_turns(segments, *turns, "");
    }
    if (stopped()) return;
    append_log(data, failure ? "Speaker separation failed; keeping the unlabeled transcript. " + *failure
                             : std::string("Speaker labels applied on this PC."));
    emit_diarize_progress(app_, id_, true);
  }

  // The error text when separation failed.
  std::optional<std::string> label_system_channel(std::vector<Segment>& segments, const std::string& wav) {
    fs::path root = options_.temp_root;
    if (root.empty()) {
      std::error_code ec;
      root = fs::temp_directory_path(ec);
      if (ec) return io_error_text(ec);
    }
    // The name is predictable and the folder shared: a stale file of ours goes, then the file is
    // made anew without following a link, so nobody else's file is written or read. An id read
    // from a library copied in or edited by hand may be any text ("x/../../victim", more bytes than
    // a name holds): one that would not keep the name a plain name in that folder is named by a
    // number made of it, so the file and its removal never reach elsewhere.
    const std::string prefix = "quenlivar-call-" + std::to_string(::getpid()) + "-";
    std::string name = prefix + id_ + ".wav";
    if (!is_plain_file_name(name)) name = prefix + std::to_string(std::hash<std::string>{}(id_)) + ".wav";
    const fs::path call = root / name;
    remove_own_file(call);
    std::optional<std::string> failure;
    if (auto peak = extract_channel(wav, call, 1, /*exclusive=*/true); !peak) {
      failure = peak.error();
    } else if (auto turns = options_.speakers.diarize(state_.data_dir, call, diarize_options()); !turns) {
      failure = turns.error();
    } else {
      std::set<std::string> speakers;
      for (const auto& t : *turns) speakers.insert(t.speaker);
      if (speakers.size() >= 2) label_from_turns(segments, *turns, "system");
    }
    remove_own_file(call);
    return failure;
  }

  std::expected<Meeting, std::string> store(std::vector<Segment> segments, const std::string& language) {
    const std::string text = transcript_text(segments);
    auto stored = state_.library.in_one_hold([&](MeetingRows& rows) -> std::expected<Meeting, std::string> {
      if (auto r = rows.set_language(id_, language); !r) return std::unexpected(r.error());
      if (auto r = rows.store_text(id_, text, segments, "", "transcribed"); !r) return std::unexpected(r.error());
      return rows.read(id_);
    });
    if (!stored) return stored;
    (void)write_copy_unless_deleted(state_.library, state_.data_dir, *stored);
    emit_transcribe_progress(app_, id_, 100);
    return stored;
  }

  const AppHandle& app_;
  AppState& state_;
  const std::string& id_;
  const TranscribeOptions& options_;
  // Where the run waits for its turn when its request kept a place on arrival; it goes, for those
  // behind it, on every way out before the run asks.
  TranscriptionTurns::Place place_;
  // Held from the first whisper-cli run through speaker separation.
  TranscriptionTurns::Turn turn_;
  fs::path cli_, model_;
};

}  // namespace

SpeakerTools local_speaker_tools(
    std::function<std::expected<void, std::string>(const AppHandle&, const std::filesystem::path&)> install) {
  SpeakerTools tools;
  tools.ready = [](const fs::path& data) { return speakers_ready(data); };
  tools.install = std::move(install);
  tools.diarize = [](const fs::path& data, const fs::path& wav, const DiarizeOptions& options) {
    return run_diarization(data, wav, env_text, options);
  };
  return tools;
}

Json diarize_progress_json(const DiarizeProgress& progress) {
  Json j = Json::object();
  j["meetingId"] = progress.meeting_id;
  j["done"] = progress.done;
  return j;
}

bool channel_dropped(uint16_t peak, uint32_t mean, uint32_t other_mean) {
  return peak < kMinPeak || mean < kMinMean || (other_mean != 0 && kLouderFactor * mean < other_mean);
}

std::string stored_language(const std::string& meeting_language, const std::string& detected) {
  if (meeting_language == "en" || meeting_language == "es") return meeting_language;
  return detected.empty() ? "auto" : detected;
}

void label_from_turns(std::vector<Segment>& segments, const std::vector<SpeakerTurn>& turns,
                      const std::string& only) {
  // Turns by start, each with its place in the list. Only turns that overlap a segment can be its
  // best, and no turn is longer than the longest, so the candidates of a segment [s, e) are the
  // turns starting after s - longest and before e. Of equal overlaps the one earliest in the list
  // wins, as in a scan of the list in order that replaces only on a strictly greater overlap.
  std::vector<uint32_t> by_start(turns.size());
  for (uint32_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](uint32_t a, uint32_t b) { return turns[a].start_ms < turns[b].start_ms; });
  uint64_t longest = 0;
  for (const auto& turn : turns) longest = std::max(longest, turn.end_ms - std::min(turn.end_ms, turn.start_ms));
  const auto first_starting_at = [&](uint64_t ms) {
    return std::partition_point(by_start.begin(), by_start.end(), [&](uint32_t i) { return turns[i].start_ms < ms; });
  };

  for (auto& segment : segments) {
    if (segment.speaker != only) continue;
    const uint64_t s = segment.start_ms, e = segment.end_ms;
    auto it = first_starting_at(s > longest ? s - longest + 1 : 0);
    const auto end = first_starting_at(e);
    size_t best = turns.size();
    uint64_t best_overlap = 0;
    for (; it < end; ++it) {
      const SpeakerTurn& turn = turns[*it];
      const uint64_t from = std::max(s, turn.start_ms);
      const uint64_t to = std::min(e, turn.end_ms);
      const uint64_t overlap = to > from ? to - from : 0;
      if (overlap > best_overlap || (overlap == best_overlap && overlap > 0 && *it < best)) {
        best_overlap = overlap;
        best = *it;
      }
    }
    if (best < turns.size()) segment.speaker = turns[best].speaker;
  }
}

std::expected<Meeting, std::string> transcribe_meeting(const AppHandle& app, AppState& state,
                                                       const std::string& meeting_id,
                                                       const TranscribeOptions& options,
                                                       TranscriptionTurns::Place place) {
  return Transcription(app, state, meeting_id, options, std::move(place)).run();
}

}  // namespace qv
