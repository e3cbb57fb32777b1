#pragma once
// What the tests that run the real whisper-cli share: the program that scripts/setup placed beside
// quenlivar, the models generated at build time (tests/tools/make_whisper_test_model.cpp) and a
// speech-like recording. Integration tests get GGML_NO_BACKTRACE=1 from CTest, so a whisper-cli
// that aborts never tries to attach a debugger to itself.
#include <cstdint>
#include <filesystem>

namespace qv::test {

// whisper-cli in the build's bin folder, beside quenlivar.
inline std::filesystem::path whisper_cli() { return std::filesystem::path(QV_BIN_DIR) / "whisper-cli"; }

// The tiny multilingual layout at a very small width, every tensor present, random weights: it
// transcribes anything into nonsense, in the real program's output format.
inline std::filesystem::path whisper_tiny_model() {
  return std::filesystem::path(QV_WHISPER_MODELS_DIR) / "ggml-tiny-random.bin";
}

// The same header without tensors: whisper.cpp loads it as an empty model and finds no speech.
inline std::filesystem::path whisper_header_only_model() {
  return std::filesystem::path(QV_WHISPER_MODELS_DIR) / "ggml-header-only.bin";
}

// The real tiny model's width and depth with random weights steered to one word, for the
// benchmarks: a run costs about what a real model's does, and writes the same few segments every
// time. Built by the `bench` target, not by the tests.
inline std::filesystem::path whisper_bench_model() {
  return std::filesystem::path(QV_WHISPER_MODELS_DIR) / "ggml-tiny-layout-random.bin";
}

// Writes `seconds` of 16 kHz 16-bit sound that looks like speech to a spectrogram: a voiced buzz
// with moving formants, in syllables with short pauses. The same bytes on every call. With two
// channels it is a recording as Record makes one of a call: the microphone left, the system sound
// right, each with a voice of its own (higher, its syllables in other places) about as loud.
void write_speech_like_wav(const std::filesystem::path& path, double seconds, uint16_t channels = 1);

}  // namespace qv::test
