#pragma once
// What the fakes of external programs share. A test writes <dir>/scenario.json (a list of rules)
// and a /bin/sh wrapper under the real program's name that sets FAKE_SCENARIO and execs the
// fake. Every call appends one JSON line to <dir>/calls.jsonl describing how it was started
// (process id, arguments, working folder, environment, standard streams, inherited descriptors,
// the input WAV), and takes the first rule that matches its call index ("call") or its input
// file's name ("input", a glob). A call that no rule matches prints "fake: no rule" and exits 97.
// A call that ends through finish() appends {"index", "end_ns"} to <dir>/ends.jsonl, so a test can
// tell which calls ran at the same time (start_ns and end_ns read the same steady clock).
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/wav_reader.h"
#include "tests/support/waits.h"

namespace fake {

using qv::Json;
namespace fs = std::filesystem;

inline void out(int fd, const std::string& bytes) { (void)qv::write_all(fd, bytes); }

inline std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A list entry: a plain string (a line, `eol` added), or {"text"|"hex", "delay_ms"} written
// exactly as given, after the delay, or {"wait_for": file}: nothing written, the program holds
// there until the file exists, so a test can look at a run part-way and then release it.
inline void write_entry(int fd, const Json& entry, const std::string& eol) {
  if (entry.is_string()) {
    out(fd, entry.get<std::string>() + eol);
    return;
  }
  if (entry.contains("wait_for")) {
    // A test that failed before opening the gate leaves it shut: once our parent is gone, nobody
    // will, so the fake ends instead of waiting for ever.
    const fs::path gate = entry["wait_for"].get<std::string>();
    const qv::UniqueFd parent_end = qv::test::process_end_fd(::getppid());
    if (!parent_end || !qv::test::wait_in_folder(gate.parent_path(), [&] { return fs::exists(gate); },
                                                 qv::test::kNoDeadline, parent_end.get()))
      std::_Exit(1);
  }
  if (entry.contains("delay_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(entry["delay_ms"].get<int>()));
  if (entry.contains("text")) out(fd, entry["text"].get<std::string>());
  if (entry.contains("hex")) out(fd, from_hex(entry["hex"].get<std::string>()));
}

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Descriptors beyond the standard three: none of ours may leak into a child.
inline Json open_descriptors() {
  Json fds = Json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

// Whether standard input gives end of input within 200 ms.
inline bool stdin_at_eof() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 200) <= 0 || (p.revents & POLLNVAL)) return false;
  char c;
  return ::read(0, &c, 1) == 0;
}

inline bool stdout_is_dev_null() {
  struct stat a {}, b {};
  return ::fstat(1, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

// Channels, rate, frames, mean |sample| per channel and the first 8 samples of the input WAV;
// null when it does not read.
inline Json wav_facts(const std::string& path) {
  auto reader = qv::WavReader::open(path);
  if (!reader) return nullptr;
  const uint16_t ch = reader->header().channels;
  if (ch == 0) return nullptr;
  std::vector<double> sums(ch, 0.0);
  Json first = Json::array();
  uint64_t samples = 0;
  std::vector<int16_t> block(8192);
  for (;;) {
    auto n = reader->read(block);
    if (!n) return nullptr;
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i, ++samples) {
      sums[samples % ch] += std::abs(static_cast<double>(block[i]));
      if (samples < 8) first.push_back(block[i]);
    }
  }
  const uint64_t frames = samples / ch;
  Json mean = Json::array();
  for (double s : sums) mean.push_back(frames ? s / static_cast<double>(frames) : 0.0);
  return Json{{"channels", ch}, {"rate", reader->header().sample_rate}, {"frames", frames}, {"mean_abs", mean}, {"first", first}};
}

struct Call {
  Json rule;  // null when no rule matched
  fs::path dir;
  int index = -1;  // in the call log; -1 without a scenario
};

inline int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Logs this call and picks its rule. `input` is the input file as given (may be empty).
inline Call begin_call(int argc, char** argv, const std::string& input) {
  Json record = Json::object();
  record["fds"] = open_descriptors();  // first, before we open anything ourselves
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(std::string(argv[i]));  // dump_json replaces invalid UTF-8
  record["argv"] = args;
  char cwd[4096];
  record["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  Json vars = Json::object();
  for (const char* name : {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "PATH"}) {
    auto v = env(name);
    vars[name] = v ? Json(*v) : Json(nullptr);
  }
  record["env"] = vars;
  record["stdin_eof"] = stdin_at_eof();
  record["stdout_devnull"] = stdout_is_dev_null();
  record["start_ns"] = steady_ns();
  record["wav"] = input.empty() ? Json(nullptr) : wav_facts(input);

  Call call;
  const auto scenario = env("FAKE_SCENARIO");
  if (!scenario) return call;
  call.dir = fs::path(*scenario).parent_path();
  Json rules = Json::parse(std::ifstream(*scenario), nullptr, false);

  // Counting earlier calls and appending this one happen under a lock, so concurrent calls get
  // distinct indexes.
  qv::UniqueFd log(::open((call.dir / "calls.jsonl").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ::flock(log.get(), LOCK_EX);
  std::ifstream earlier(call.dir / "calls.jsonl");
  int index = 0;
  for (std::string line; std::getline(earlier, line);) ++index;
  record["index"] = index;
  call.index = index;
  record["pid"] = static_cast<int64_t>(::getpid());
  out(log.get(), qv::dump_json(record) + "\n");
  ::flock(log.get(), LOCK_UN);

  const std::string base = fs::path(input).filename().string();
  if (!rules.is_array()) return call;
  for (const auto& rule : rules) {
    if (rule.contains("call") && rule["call"].get<int>() != index) continue;
    if (rule.contains("input") && ::fnmatch(rule["input"].get<std::string>().c_str(), base.c_str(), 0) != 0) continue;
    call.rule = rule;
    break;
  }
  return call;
}

inline int no_rule() {
  out(2, "fake: no rule\n");
  return 97;
}

// Logs the end of this call, right before it exits.
inline void end_call(const Call& call) {
  if (call.index < 0) return;
  // One short line with O_APPEND: concurrent calls never mix their lines.
  qv::UniqueFd log(::open((call.dir / "ends.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (log) out(log.get(), qv::dump_json(Json{{"index", call.index}, {"end_ns", steady_ns()}}) + "\n");
}

// "hang": true never ends: only a kill does, or the end of our parent, so a test that died leaves
// nothing running. Otherwise "exit": a code, or {"signal": n} raised on ourselves.
inline int finish(const Call& call) {
  const Json& rule = call.rule;
  if (rule.value("hang", false)) {
    const qv::UniqueFd parent_end = qv::test::process_end_fd(::getppid());
    std::vector<pollfd> fds{{parent_end.get(), POLLIN, 0}};
    if (parent_end) qv::test::poll_until(fds, qv::test::kNoDeadline);
    std::_Exit(1);
  }
  if (rule.contains("sleep_before_exit_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(rule["sleep_before_exit_ms"].get<int>()));
  end_call(call);
  if (!rule.contains("exit")) return 0;
  const Json& e = rule["exit"];
  if (e.is_object()) {
    const int sig = e["signal"].get<int>();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 128 + sig;
  }
  return e.get<int>();
}

}  // namespace fake
