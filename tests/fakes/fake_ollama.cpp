// A stand-in for the local engine program, started the way the program starts the real one (copy
// or link it as `ollama`). The engine itself is fake_ollama.h; this file is its program form.
//
//   fake_ollama --version   prints "ollama version is 0.0.0-fake" and exits 0
//   fake_ollama serve       serves the engine's HTTP API until its parent is gone
//
// Environment:
//   OLLAMA_HOST            host:port to listen on ("http://" allowed; always bound on 127.0.0.1;
//                          port 0 takes a free one). Default 127.0.0.1:11434.
//   OLLAMA_MODELS          the model library (manifests/registry.ollama.ai/library/<model>/<tag>):
//                          listed by /api/tags, written by /api/pull. Default ~/.ollama/models.
//   FAKE_OLLAMA_SCENARIO   scenario file (JSON, keys as in fake::Scenario: "version",
//                          "start_delay_ms", "exit_at_once", "never_answer", "lifetime_s",
//                          "tags_status", "tags_body", "pull", "pull_pause_ms", "pull_writes",
//                          "unknown_models", "models", "default_pieces", "generate": [{"pieces"|"writes", "status",
//                          "head_delay_ms", "pause_ms", "reset", "wait_for", "huge_line_bytes", "flood_ms",
//                          "flood_pieces", "flood_piece", "flood_every_ms"}]). Default <program>.json, if any.
//   FAKE_OLLAMA_LOG        request log, one JSON line per request {"method", "path", "headers",
//                          "body"}. Default <program>.log.
//   FAKE_OLLAMA_PORT_FILE  gets "127.0.0.1:<port>\n" once the engine listens. Default <program>.port.
// The <program> defaults (the program's own path plus a suffix) reach a copy started with a bare
// environment, as the engine start does.
//
// It ends itself when its parent process is gone or after the scenario's lifetime, so a crashed
// test leaves no engine behind. (Not PR_SET_PDEATHSIG: that follows the spawning thread, and a
// command thread that started the engine ends long before the program does.)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/env.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/waits.h"

namespace {

namespace fs = std::filesystem;

fs::path program_path(const char* argv0) {
  if (std::strchr(argv0, '/')) return argv0;  // keeps the name of a link
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

fs::path setting(const char* variable, const fs::path& fallback) {
  auto value = qv::env_text(variable);
  return value && !value->empty() ? fs::path(*value) : fallback;
}

qv::fake::Scenario load_scenario(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return qv::fake::scenario_from_json(qv::Json::parse(text.str(), nullptr, false));
}

void watch_parent(int lifetime_s) {
  const pid_t parent = ::getppid();
  const auto end = qv::test::deadline_in(std::chrono::seconds(lifetime_s));
  std::thread([parent, end] {
    qv::test::wait_process_end(parent, end);
    ::_exit(0);
  }).detach();
}

// Until a signal ends the program, or the watcher does.
[[noreturn]] void hang_until_ended() {
  for (;;) ::pause();
}

// "http://127.0.0.1:11435" or "127.0.0.1:11435" -> 11435; -1 when there is no usable port.
int port_of(std::string host) {
  if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  while (!host.empty() && host.back() == '/') host.pop_back();
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return 11434;
  try {
    const int port = std::stoi(host.substr(colon + 1));
    return port >= 0 && port <= 65535 ? port : -1;
  } catch (...) {
    return -1;
  }
}

void write_port_file(const fs::path& path, int port) {
  const fs::path tmp = path.string() + ".tmp";
  std::ofstream(tmp) << "127.0.0.1:" << port << "\n";
  std::error_code ec;
  fs::rename(tmp, path, ec);  // whole or not at all, for a test that polls it
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = program_path(argv[0]);
  const auto scenario = load_scenario(setting("FAKE_OLLAMA_SCENARIO", self.string() + ".json"));
  watch_parent(scenario.lifetime_s);
  const std::string command = argc > 1 ? argv[1] : "";

  if (command == "--version" || command == "-v") {
    if (scenario.version == "hang") hang_until_ended();
    if (scenario.version == "fail") {
      std::fprintf(stderr, "Error: could not start the fake engine\n");
      return 1;
    }
    std::printf("ollama version is 0.0.0-fake\n");
    return 0;
  }
  if (command != "serve") {
    std::fprintf(stderr, "usage: %s --version | serve\n", argv[0]);
    return 2;
  }

  if (scenario.exit_at_once) {
    std::fprintf(stderr, "Error: the fake engine was told to exit at once\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(scenario.start_delay_ms));
  const std::string host = qv::env_text("OLLAMA_HOST").value_or("127.0.0.1:11434");
  const int port = port_of(host);
  if (port < 0) {
    std::fprintf(stderr, "Error: invalid OLLAMA_HOST %s\n", host.c_str());
    return 1;
  }
  const fs::path home = qv::env_text("HOME").value_or("/");
  qv::fake::FakeOllama engine(scenario, setting("OLLAMA_MODELS", home / ".ollama" / "models"),
                              setting("FAKE_OLLAMA_LOG", self.string() + ".log"));
  qv::test::LoopbackServer server(
      [&engine](int fd, const std::string& raw, const qv::test::StopFlag& stop) { engine.handle(fd, raw, stop); },
      static_cast<uint16_t>(port));
  if (!server.listening()) {
    std::fprintf(stderr, "Error: listen tcp 127.0.0.1:%d: bind: address already in use\n", port);
    return 1;
  }
  write_port_file(setting("FAKE_OLLAMA_PORT_FILE", self.string() + ".port"), server.port());
  std::fprintf(stderr, "Listening on 127.0.0.1:%d (version 0.0.0-fake)\n", server.port());
  hang_until_ended();
}
