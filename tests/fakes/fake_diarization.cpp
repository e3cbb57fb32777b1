// Stands in for sherpa-onnx's offline speaker-diarization program (see fake_support.h for the
// scenario and the call log), option parser included: options are "--name=value" only (a string
// option without "=" is refused as the real parser refuses it), one positional WAV path, both
// model files must exist, and the input must be 16 kHz. Standard output gets the config line,
// "Started" and the turns as "%.3f -- %.3f speaker_%02d"; standard error progress lines and the
// timing summary. Failures exit 255, as the real program's exit(-1). Rule fields:
//   turns, stderr_turns   [start, end, speaker index or label] on standard output / error
//   raw_lines             extra lines on standard output (strings, or {"hex"} written as given)
//   extra_stderr_bytes    that many bytes on standard error before anything on standard output
//   extra_stdout_bytes    that many bytes on standard output before the config line
//   crlf                  lines end with "\r\n"
//   refuse_stereo         a two-channel input is refused, as by an older reader
//   sleep_before_exit_ms, exit (code or {"signal": n}), hang (never ends after its output)
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tests/fakes/fake_support.h"

namespace {

using fake::Json;

// `n` bytes of "x" and a line end, written in pieces: the fake holds no more than a program would.
void flood(int fd, size_t n, const std::string& eol) {
  const std::string piece(1 << 20, 'x');
  while (n > 0) {
    const size_t k = std::min(n, piece.size());
    fake::out(fd, piece.substr(0, k));
    n -= k;
  }
  fake::out(fd, eol);
}

int fail(const std::string& text) {
  fake::out(2, text + "\n");
  return 255;
}

std::string turn_line(const Json& t) {
  char buf[256];
  if (t[2].is_string()) {
    std::snprintf(buf, sizeof buf, "%.3f -- %.3f %s", t[0].get<double>(), t[1].get<double>(),
                  t[2].get<std::string>().c_str());
  } else {
    std::snprintf(buf, sizeof buf, "%.3f -- %.3f speaker_%02d", t[0].get<double>(), t[1].get<double>(), t[2].get<int>());
  }
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::set<std::string> known{"clustering.num-clusters", "clustering.cluster-threshold",
                                           "segmentation.num-threads", "embedding.num-threads",
                                           "segmentation.pyannote-model", "embedding.model"};
  std::map<std::string, std::string> opts;
  std::vector<std::string> positional;
  std::string error;
  for (int i = 1; i < argc && error.empty(); ++i) {
    const std::string a = argv[i];
    if (!a.starts_with("--")) {
      positional.push_back(a);
      continue;
    }
    const size_t eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (!known.count(name)) {
      error = "Invalid option " + a;
    } else if (eq == std::string::npos) {
      error = "Invalid option --" + name + " (option format is --x=y).";
    } else {
      opts[name] = a.substr(eq + 1);
    }
  }
  const std::string input = positional.size() == 1 ? positional[0] : "";
  fake::Call call = fake::begin_call(argc, argv, input);
  if (!error.empty()) return fail(error);
  if (positional.size() != 1) return fail("Usage: sherpa-onnx-offline-speaker-diarization [options] foo.wav");
  for (const char* model : {"segmentation.pyannote-model", "embedding.model"}) {
    std::error_code ec;
    if (!opts.count(model) || !std::filesystem::exists(opts[model], ec)) return fail("Errors in config!");
  }
  if (call.rule.is_null()) return fake::no_rule();
  const Json& rule = call.rule;

  auto header = qv::read_wav_header(input);
  if (!header) return fail("Failed to read " + input);
  if (header->sample_rate != 16000)
    return fail("Expect sample rate 16000. Given: " + std::to_string(header->sample_rate));
  if (header->channels != 1 && rule.value("refuse_stereo", false))
    return fail("Expect a single channel. Given: " + std::to_string(header->channels));

  const std::string eol = rule.value("crlf", false) ? "\r\n" : "\n";
  if (rule.contains("extra_stderr_bytes")) flood(2, rule["extra_stderr_bytes"].get<size_t>(), eol);
  if (rule.contains("extra_stdout_bytes")) flood(1, rule["extra_stdout_bytes"].get<size_t>(), eol);
  fake::out(1, "OfflineSpeakerDiarizationConfig(segmentation=OfflineSpeakerSegmentationModelConfig("
               "pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"" + opts["segmentation.pyannote-model"] +
               "\"), num_threads=2, debug=False, provider=\"cpu\"), embedding=SpeakerEmbeddingExtractorConfig(model=\"" +
               opts["embedding.model"] + "\", num_threads=2, debug=False, provider=\"cpu\"), clustering="
               "FastClusteringConfig(num_clusters=-1, threshold=0.5), min_duration_on=0.3, min_duration_off=0.5)" + eol);
  fake::out(1, "Started" + eol);
  fake::out(2, "progress 50.00%" + eol + "progress 100.00%" + eol);
  for (const auto& t : rule.value("turns", Json::array())) fake::out(1, turn_line(t) + eol);
  for (const auto& line : rule.value("raw_lines", Json::array())) fake::write_entry(1, line, eol);
  for (const auto& t : rule.value("stderr_turns", Json::array())) fake::out(2, turn_line(t) + eol);
  char summary[256];
  const double seconds = static_cast<double>(header->samples / header->channels) / 16000.0;
  std::snprintf(summary, sizeof summary,
                "Duration : %.3f s%sElapsed seconds: 0.012 s%sReal time factor (RTF): 0.012 / %.3f = 0.001%s", seconds,
                eol.c_str(), eol.c_str(), seconds, eol.c_str());
  fake::out(2, summary);
  return fake::finish(call);
}
