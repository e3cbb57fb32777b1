#pragma once
// Speaker separation: the offline speaker-diarization program, its two models, one blocking run on
// a 16 kHz mono WAV file, and the turn lines read back from its output.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "platform/process.h"
#include "transcribe/run_bound.h"
#include "transcribe/whisper_tool.h"

namespace qv {

inline const std::string kDiarizeProgramName = program_file_name("sherpa-onnx-offline-speaker-diarization");

struct SpeakerTurn {
  std::string speaker;  // "1", "2", ... for the program's speaker_00, speaker_01, ...; else its label
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool operator==(const SpeakerTurn&) const = default;
};

// {data}/bin/diarize: where the program is unpacked, and the working folder of every run.
std::filesystem::path diarize_dir(const std::filesystem::path& data);
// {data}/models/diarization/segmentation.onnx and .../embedding.onnx (paths only).
std::filesystem::path segmentation_model_path(const std::filesystem::path& data);
std::filesystem::path embedding_model_path(const std::filesystem::path& data);

// QUENLIVAR_DIARIZE_BIN when it names an existing file, else {data}/bin/diarize/<program>, else
// "Speaker tools are not downloaded yet.".
std::expected<std::filesystem::path, std::string> find_diarize_program(const std::filesystem::path& data,
                                                                      const EnvReader& env = env_text);

// The program is found and both models are files (of any size).
bool speakers_ready(const std::filesystem::path& data, const EnvReader& env = env_text);

// Far above what a real run prints: its turn lines and progress lines.
inline constexpr size_t kMaxDiarizeOutputBytes = size_t{32} << 20;
// A run that takes longer than this is taken as hung. Separation needs a fraction of what the
// slowest Whisper model needs on the same recording, so Whisper's bound is ample here too.
inline constexpr RunBound kDiarizeTimeBound{std::chrono::minutes(5), 20};
inline constexpr const char* kDiarizeTooLongText = "Speaker separation took too long and was stopped.";
// What a run answers when it was asked to stop: its meeting is gone, so nobody reads it.
inline constexpr const char* kDiarizeStoppedText = "Speaker separation was stopped because its meeting was deleted.";

struct DiarizeOptions {
  // Raised when the meeting is deleted: the program is killed and the run answers
  // kDiarizeStoppedText within `check_period`.
  std::stop_token stop;
  // From the start, for the length of the WAV: past it the program is killed and the run answers
  // kDiarizeTooLongText.
  RunBound time_bound = kDiarizeTimeBound;
  std::chrono::milliseconds check_period{100};
  Clock* clock = &real_clock();
  // Told of the program while it runs, so the run's turn counts what it holds.
  ChildWatch watch;
};

// Runs the program on `wav` until it ends and returns its turns in output order, standard
// output's before standard error's. A program that prints more than kMaxDiarizeOutputBytes on its
// two streams together is stopped, and the run fails with "Speaker separation's output is too
// large to read."; one that is stopped or outlives its bound fails with the texts above.
std::expected<std::vector<SpeakerTurn>, std::string> run_diarization(const std::filesystem::path& data,
                                                                    const std::filesystem::path& wav,
                                                                    const EnvReader& env = env_text,
                                                                    const DiarizeOptions& options = {});

// "0.318 -- 6.865 speaker_00" -> {"1", 318, 6865}; nullopt for any line of another form.
std::optional<SpeakerTurn> parse_turn_line(std::string_view line);

}  // namespace qv
