// A scripted stand-in for quenlivar-recorder.
//
// It looks for a script named `fake_recorder.script` in the folder of the path it was started by
// (tests link it there as `quenlivar-recorder`), appends its pid to `spawns` and every byte it
// reads on standard input to `stdin.log` in that folder. Without a script it behaves like the real
// recorder: `ready` first, then `started` for rec_start, `stopped` for rec_stop ("Nothing is
// recording." when idle), `pong` for ping and "Unrecognized recorder command." for anything else.
//
// Script steps, one per line, run in order before that loop:
//   read            wait for the next command line (end of input: exit 0)
//   say TEXT        write TEXT and "\n"; $OUT is the last rec_start's out_path as a JSON string,
//                   $SOURCES its sources as a JSON array; \xNN, \r, \n, \\ are resolved
//   raw TEXT        like say without the "\n"
//   sleep MS        pause
//   gate            wait for one byte from the FIFO `gate` in that folder, which the test made and
//                   holds open (so the open never blocks): the test lets the script on by writing
//                   a byte
//   stderr N        write N bytes to standard error
//   silent          read to end of input answering nothing, then exit 0
//   closein         close standard input (later writes to it fail) and keep running
//   exit N          end with status N
//   noready         (first line only) do not write the initial ready line
// Lines starting with # are comments.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"

namespace {

std::filesystem::path g_dir;
std::string g_out = "\"\"";
std::string g_sources = "[]";
bool g_recording = false;

void write_out(const std::string& s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void log_input(const std::string& bytes) {
  std::ofstream(g_dir / "stdin.log", std::ios::app | std::ios::binary) << bytes;
}

// Reads one line from standard input, byte by byte so nothing is held back in a buffer.
bool read_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) {
      if (!line.empty()) log_input(line);
      return !line.empty();
    }
    line += c;
    if (c == '\n') {
      log_input(line);
      line.pop_back();
      return true;
    }
  }
}

std::string expand(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "$OUT") == 0) {
      out += g_out;
      i += 3;
    } else if (text.compare(i, 8, "$SOURCES") == 0) {
      out += g_sources;
      i += 7;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      char k = text[++i];
      if (k == 'n') out += '\n';
      else if (k == 'r') out += '\r';
      else if (k == 'x' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += k;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Remembers what a rec_start asked for, so later lines can name it.
void note_command(const std::string& line) {
  auto j = qv::parse_strict(line);
  if (!j || !j->is_object() || !j->contains("cmd")) return;
  if ((*j)["cmd"] == "rec_start" && j->contains("out_path") && j->contains("sources")) {
    g_out = qv::dump_json((*j)["out_path"]);
    g_sources = qv::dump_json((*j)["sources"]);
  }
}

void answer_like_the_recorder(const std::string& line) {
  auto j = qv::parse_strict(line);
  std::string cmd = j && j->is_object() && j->contains("cmd") && (*j)["cmd"].is_string()
                        ? (*j)["cmd"].get<std::string>()
                        : "";
  if (cmd == "ping") {
    write_out("{\"event\":\"pong\"}\n");
  } else if (cmd == "rec_start" && j->contains("out_path") && j->contains("sources")) {
    if (g_recording) {
      write_out("{\"event\":\"error\",\"message\":\"A recording is already in progress.\"}\n");
      return;
    }
    note_command(line);
    g_recording = true;
    write_out("{\"event\":\"started\",\"out_path\":" + g_out + ",\"sources\":" + g_sources + "}\n");
    write_out("{\"event\":\"level\",\"rms\":0.0123,\"peak\":0.25}\n");
  } else if (cmd == "rec_stop") {
    if (!g_recording) {
      write_out("{\"event\":\"error\",\"message\":\"Nothing is recording.\"}\n");
      return;
    }
    g_recording = false;
    write_out("{\"event\":\"stopped\",\"out_path\":" + g_out +
              ",\"duration_ms\":1500,\"sample_rate\":16000,\"channels\":1,\"bytes\":48044}\n");
  } else {
    write_out("{\"event\":\"error\",\"message\":\"Unrecognized recorder command.\"}\n");
  }
}

}  // namespace

int main(int, char** argv) {
  g_dir = std::filesystem::path(argv[0]).parent_path();
  std::ofstream(g_dir / "spawns", std::ios::app) << ::getpid() << "\n";

  std::vector<std::string> steps;
  {
    std::ifstream script(g_dir / "fake_recorder.script");
    std::string s;
    while (std::getline(script, s))
      if (!s.empty() && s[0] != '#') steps.push_back(s);
  }
  if (steps.empty() || steps[0] != "noready") write_out("{\"event\":\"ready\"}\n");

  std::string line;
  for (const std::string& step : steps) {
    std::string word = step.substr(0, step.find(' '));
    std::string arg = step.size() > word.size() ? step.substr(word.size() + 1) : "";
    if (word == "read") {
      if (!read_line(line)) return 0;
      note_command(line);
    } else if (word == "say") {
      write_out(expand(arg) + "\n");
    } else if (word == "raw") {
      write_out(expand(arg));
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (word == "gate") {
      qv::UniqueFd gate(::open((g_dir / "gate").c_str(), O_RDONLY | O_CLOEXEC));
      char byte;
      while (gate && ::read(gate.get(), &byte, 1) < 0 && errno == EINTR) {
      }
    } else if (word == "stderr") {
      std::string junk(static_cast<size_t>(std::stoul(arg)), 'e');
      std::string_view rest = junk;
      while (!rest.empty()) {
        ssize_t n = ::write(2, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    } else if (word == "silent") {
      while (read_line(line)) {
      }
      return 0;
    } else if (word == "closein") {
      ::close(0);
    } else if (word == "exit") {
      return std::stoi(arg);
    }
  }
  while (read_line(line)) answer_like_the_recorder(line);
  return 0;
}
