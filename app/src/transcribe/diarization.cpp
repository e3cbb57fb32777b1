#include "transcribe/diarization.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "core/data_layout.h"
#include "platform/process.h"

namespace qv {

namespace {

constexpr const char* kNotDownloaded = "Speaker tools are not downloaded yet.";
constexpr const char* kNoLabels = "Speaker separation ran but did not label anyone.";
constexpr const char* kTooLarge = "Speaker separation's output is too large to read.";

// Each line of `text` that reads as a turn, in order. An invalid UTF-8 sequence reads as U+FFFD.
void read_turns(std::string_view text, std::vector<SpeakerTurn>& turns) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto turn = is_valid_utf8(line) ? parse_turn_line(line) : parse_turn_line(to_valid_utf8(line));
    if (turn) turns.push_back(std::move(*turn));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal number: optional sign, digits with an optional point (one digit at least),
// optional exponent. Checked before from_chars, which would also take "inf", "nan" and hex.
std::optional<double> read_decimal(std::string_view field) {
  size_t i = 0;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
  const size_t body = i;
  size_t digits = 0;
  while (i < field.size() && is_digit(field[i])) ++i, ++digits;
  if (i < field.size() && field[i] == '.') {
    ++i;
    while (i < field.size() && is_digit(field[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
    ++i;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < field.size() && is_digit(field[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != field.size()) return std::nullopt;
  // from_chars reads the same in every locale (strtod would follow the user's decimal comma).
  double value = 0;
  auto [end, ec] = std::from_chars(field.data() + body, field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return field[0] == '-' ? -value : value;
}

uint64_t to_ms(double seconds) {
  const double ms = std::trunc(seconds * 1000.0);
  // Explicit bounds: converting a double outside uint64_t's range is undefined.
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

std::string speaker_label(std::string_view label) {
  constexpr std::string_view prefix = "speaker_";
  if (!label.starts_with(prefix)) return std::string(label);
  std::string_view number = label.substr(prefix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::string(label);
  for (char c : number) {
    if (!is_digit(c)) return std::string(label);
  }
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) return std::string(label);
  return std::to_string(static_cast<uint64_t>(n) + 1);
}

// The folder a program path names, when it names one.
std::optional<std::filesystem::path> program_folder(const std::filesystem::path& program) {
  if (!program.has_relative_path()) return std::nullopt;
  return program.parent_path();
}

}  // namespace

std::filesystem::path diarize_dir(const std::filesystem::path& data) { return bin_dir(data) / "diarize"; }

std::filesystem::path segmentation_model_path(const std::filesystem::path& data) {
  return models_dir(data) / "diarization" / "segmentation.onnx";
}

std::filesystem::path embedding_model_path(const std::filesystem::path& data) {
  return models_dir(data) / "diarization" / "embedding.onnx";
}

std::expected<std::filesystem::path, std::string> find_diarize_program(const std::filesystem::path& data,
                                                                      const EnvReader& env) {
  if (auto configured = env("QUENLIVAR_DIARIZE_BIN"); configured && is_existing_file(*configured))
    return std::filesystem::path(*configured);
  if (auto in_data = diarize_dir(data) / kDiarizeProgramName; is_existing_file(in_data)) return in_data;
  return std::unexpected(kNotDownloaded);
}

bool speakers_ready(const std::filesystem::path& data, const EnvReader& env) {
  return find_diarize_program(data, env).has_value() && is_existing_file(segmentation_model_path(data)) &&
         is_existing_file(embedding_model_path(data));
}

std::expected<std::vector<SpeakerTurn>, std::string> run_diarization(const std::filesystem::path& data,
                                                                    const std::filesystem::path& wav,
                                                                    const EnvReader& env,
                                                                    const DiarizeOptions& run) {
  auto found = find_diarize_program(data, env);
  if (!found) return std::unexpected(found.error());
  // The child changes into its working folder before it starts the program, so a relative path
  // would name another file than the one just found: resolve it against our folder first.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(*found, ec);
  if (ec) program = *found;

  SpawnOptions options;
  options.program = program;
  // The program's option parser takes a string option only as "--name=value".
  options.args = {"--clustering.num-clusters=-1",
                  "--clustering.cluster-threshold=0.5",
                  "--segmentation.num-threads=2",
                  "--embedding.num-threads=2",
                  "--segmentation.pyannote-model=" + segmentation_model_path(data).string(),
                  "--embedding.model=" + embedding_model_path(data).string(),
                  wav.string()};
  options.cwd = diarize_dir(data);
  std::vector<std::pair<std::string, std::string>> vars;
  if (auto dir = program_folder(program)) {
    const std::string d = dir->string();
    auto path = env("PATH");
    vars = {{"PATH", path ? d + kPathListSeparator + *path : d}, {"LD_LIBRARY_PATH", d}, {"DYLD_LIBRARY_PATH", d}};
  }
  options.env = environment_with(vars);

  // So a stop reaches whatever the program itself started.
  options.own_process_group = true;

  Clock& clock = *run.clock;
  const auto limit = run.time_bound.for_length(recording_length(wav));
  const auto started = clock.steady_now();
  CaptureBounds bounds{.max_bytes = kMaxDiarizeOutputBytes, .check_period = run.check_period, .watch = run.watch};
  bounds.stop = [&] { return run.stop.stop_requested() || clock.steady_now() - started >= limit; };
  auto captured = run_and_capture(std::move(options), bounds);
  if (!captured) return std::unexpected("Couldn't start speaker separation: " + captured.error());
  switch (captured->end) {
    case CaptureEnd::exited: break;
    case CaptureEnd::too_large: return std::unexpected(kTooLarge);
    case CaptureEnd::stopped:
      return std::unexpected(run.stop.stop_requested() ? kDiarizeStoppedText : kDiarizeTooLongText);
  }

  // Standard output's lines first, then standard error's: as one text joined by "\n".
  const Output& printed = captured->output;
  std::vector<SpeakerTurn> turns;
  read_turns(printed.out, turns);
  read_turns(printed.err, turns);
  if (turns.empty() && !printed.status.success()) return std::unexpected(kNoLabels);
  return turns;
}

std::optional<SpeakerTurn> parse_turn_line(std::string_view line) {
  line = trim_ws(line);
  const size_t dashes = line.find("--");
  if (dashes == std::string_view::npos) return std::nullopt;
  const std::string_view start_field = trim_ws(line.substr(0, dashes));
  const std::string_view rest = trim_ws(line.substr(dashes + 2));
  // The end field runs to the first white space; the label, which must be there, follows it.
  const auto words = split_ws(rest);
  if (words.size() < 2) return std::nullopt;
  const std::string_view end_field = words[0];
  const std::string_view label = trim_ws(rest.substr(end_field.size()));

  auto start = read_decimal(start_field);
  if (!start) return std::nullopt;
  auto end = read_decimal(end_field);
  if (!end) return std::nullopt;
  if (*start >= *end) return std::nullopt;
  return SpeakerTurn{speaker_label(label), to_ms(*start), to_ms(*end)};
}

}  // namespace qv
