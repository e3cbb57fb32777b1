// Stands in for whisper.cpp's whisper-cli as far as this system depends on it (see fake_support.h
// for the scenario and the call log). Like the real program it exits 0 after printing its usage
// for an unknown argument, exits 2 when the input file is missing, prints progress as
// "whisper_print_progress_callback: progress = %3d%%" every 5 % with -pp, and writes its result
// to "<-of>.json" with -oj. Rule fields:
//   stderr_lines   what goes to standard error instead of the progress lines (see write_entry)
//   stderr_bytes   that many bytes of "x" on standard error, without a line break, before them
//   stdout_bytes   that many bytes of segment text on standard output
//   json           {"object": v} written tab-indented; {"segments": [[from, to, text]...],
//                  "language": l} in the real layout (a text's "{mean}" becomes the input's mean
//                  |sample| of its first channel, rounded); {"raw_hex": "..."}; or "none" (default)
//   json_pad_to    the JSON file padded with blanks up to that many bytes
//   spawn_grandchild_holding_stderr_ms, sleep_before_exit_ms, exit (code or {"signal": n}),
//   hang (never ends after its output, e.g. after the progress lines)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tests/fakes/fake_support.h"

namespace {

using fake::Json;

std::string timestamp(uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

// Stands for the model's path in the tree; the text gets the path's own bytes in its place.
constexpr const char* kModelMark = "\x01model\x01";

// The real program writes a path as the bytes it is, escaping only '"' and '\\': a model in a
// folder named in Latin-1 gives a file that is not valid UTF-8.
std::string with_model_path(std::string text, const std::string& model) {
  std::string escaped;
  for (char c : model) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const std::string mark = Json(kModelMark).dump();
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), '"' + escaped + '"');
  return text;
}

// The layout of the real output file.
Json real_output(const Json& wanted, const std::map<std::string, std::string>& opts) {
  const Json facts = opts.count("-f") ? fake::wav_facts(opts.at("-f")) : Json();
  const std::string mean = facts.is_null() ? "none" : std::to_string(std::lround(facts["mean_abs"][0].get<double>()));
  Json doc = Json::object();
  doc["systeminfo"] = "AVX = 1 | fake";
  doc["model"] = {{"type", "tiny"}, {"multilingual", true}, {"vocab", 51865}};
  doc["params"] = {{"model", kModelMark}, {"language", opts.at("-l")}, {"translate", false}};
  doc["result"] = {{"language", wanted.value("language", "en")}};
  Json items = Json::array();
  for (const auto& s : wanted.value("segments", Json::array())) {
    const uint64_t from = s[0].get<uint64_t>(), to = s[1].get<uint64_t>();
    std::string text = s[2].get<std::string>();
    if (auto at = text.find("{mean}"); at != std::string::npos) text.replace(at, 6, mean);
    items.push_back({{"timestamps", {{"from", timestamp(from)}, {"to", timestamp(to)}}},
                     {"offsets", {{"from", from}, {"to", to}}},
                     {"text", text}});
  }
  doc["transcription"] = items;
  return doc;
}

int usage(const std::string& arg) {
  fake::out(2, "error: unknown argument: " + arg + "\n\nusage: whisper-cli [options] file0 file1 ...\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::set<std::string> with_value{"-m", "-f", "-l", "-of", "-nth", "-t"};
  static const std::set<std::string> flags{"-oj", "-pp", "-nf"};
  std::map<std::string, std::string> opts;
  std::string bad;
  for (int i = 1; i < argc && bad.empty(); ++i) {
    const std::string a = argv[i];
    if (flags.count(a)) {
      opts[a] = "";
    } else if (with_value.count(a) && i + 1 < argc) {
      opts[a] = argv[++i];
    } else {
      bad = a;
    }
  }
  const std::string input = opts.count("-f") ? opts["-f"] : "";
  fake::Call call = fake::begin_call(argc, argv, input);
  if (!bad.empty()) return usage(bad);
  if (!input.empty() && ::access(input.c_str(), F_OK) != 0) {
    fake::out(2, "error: input file not found '" + input + "'\n");
    return 2;
  }
  if (call.rule.is_null()) return fake::no_rule();
  const Json& rule = call.rule;

  if (rule.contains("spawn_grandchild_holding_stderr_ms")) {
    const int ms = rule["spawn_grandchild_holding_stderr_ms"].get<int>();
    if (::fork() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      _exit(0);
    }
  }
  if (rule.contains("stdout_bytes")) {
    const std::string chunk = "[00:00:00.000 --> 00:00:01.000]   segment text\n";
    std::string text;
    const size_t n = rule["stdout_bytes"].get<size_t>();
    while (text.size() < n) text += chunk;
    text.resize(n);
    fake::out(1, text);
  }
  if (rule.contains("stderr_bytes")) {
    // In pieces: the fake holds no more than the program would.
    const std::string piece(1 << 20, 'x');
    for (size_t left = rule["stderr_bytes"].get<size_t>(); left > 0;) {
      const size_t n = std::min(left, piece.size());
      fake::out(2, piece.substr(0, n));
      left -= n;
    }
  }
  if (rule.contains("stderr_lines")) {
    for (const auto& entry : rule["stderr_lines"]) fake::write_entry(2, entry, "\n");
  } else if (opts.count("-pp")) {
    char line[96];
    for (int p = 0; p <= 100; p += 5) {
      std::snprintf(line, sizeof line, "whisper_print_progress_callback: progress = %3d%%\n", p);
      fake::out(2, line);
    }
  }
  const Json json = rule.value("json", Json("none"));
  if (opts.count("-oj") && opts.count("-of") && json.is_object()) {
    std::string bytes;
    if (json.contains("raw_hex")) {
      bytes = fake::from_hex(json["raw_hex"].get<std::string>());
    } else if (json.contains("object")) {
      bytes = json["object"].dump(1, '\t');
    } else {
      bytes = with_model_path(real_output(json, opts).dump(1, '\t'), opts.at("-m"));
    }
    if (rule.contains("json_pad_to")) bytes.resize(std::max(bytes.size(), rule["json_pad_to"].get<size_t>()), ' ');
    std::ofstream(opts["-of"] + ".json", std::ios::binary | std::ios::trunc) << bytes;
  }
  return fake::finish(call);
}
