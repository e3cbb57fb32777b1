#pragma once
// A stand-in for the local engine's HTTP API with the real engine's answer shapes, scriptable
// failures and a log of every request. One implementation in two forms: tests run it in-process
// (InProcessEngine), and tests/fakes/fake_ollama.cpp wraps it as a program that is started like
// the real engine (see that file for its interface).
//
// Routes: GET /api/version, GET /api/tags, POST /api/pull, POST /api/generate.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/loopback_server.h"
#include "tests/support/waits.h"

namespace qv::fake {

// The answer to one POST /api/generate.
struct GenerateScript {
  int status = 200;
  // The body: for 200, each entry goes out as one chunk in its own write; otherwise all of it at once.
  std::vector<std::string> writes;
  int head_delay_ms = 0;  // before the status line
  int pause_ms = 0;       // before every write
  bool reset = false;     // reset the connection after the writes instead of ending the body
  // In-process only: called before write i, and with i == writes.size() before the end.
  std::function<void(size_t i)> before_write;
  // After the writes, a runaway engine; each ends early when the program hangs up:
  size_t huge_line_bytes = 0;      // one line whose piece is this many bytes, sent in 64 KiB writes
  int flood_ms = 0;                // lines of `flood_piece` as fast as they go out, for this long
  size_t flood_pieces = 0;         // or exactly this many of them
  std::string flood_piece = "word ";
  int flood_every_ms = 0;          // one line to a write, this far apart, instead of a thousand at once

  bool runaway() const { return huge_line_bytes > 0 || flood_ms > 0 || flood_pieces > 0; }
};

// One line of a generation as the real engine writes it, with its "\n".
inline std::string generate_line(const std::string& piece) {
  Json j = Json::object();
  j["model"] = "qwen2.5:7b-instruct-q4_K_M";
  j["created_at"] = "2025-01-01T00:00:00.000000Z";
  j["response"] = piece;
  j["done"] = false;
  return dump_json(j) + "\n";
}

// The closing line: empty response, done true, the engine's statistics.
inline std::string generate_done_line() {
  Json j = Json::object();
  j["model"] = "qwen2.5:7b-instruct-q4_K_M";
  j["created_at"] = "2025-01-01T00:00:01.000000Z";
  j["response"] = "";
  j["done"] = true;
  j["done_reason"] = "stop";
  j["context"] = Json::array({1, 2, 3});
  j["total_duration"] = 123456789;
  j["eval_count"] = 3;
  return dump_json(j) + "\n";
}

// A whole answer: one line per piece, then the closing line.
inline GenerateScript generate_answer(const std::vector<std::string>& pieces) {
  GenerateScript s;
  for (const auto& p : pieces) s.writes.push_back(generate_line(p));
  s.writes.push_back(generate_done_line());
  return s;
}

struct Scenario {
  std::string version = "ok";  // "--version": "ok", "fail" (exit 1) or "hang"
  int start_delay_ms = 0;      // "serve": wait before listening
  bool exit_at_once = false;   // "serve": exit 1 before listening
  bool never_answer = false;   // accept connections, never answer
  int lifetime_s = 900;        // the program ends itself after this long
  int tags_status = 200;
  std::optional<std::string> tags_body;  // raw body instead of the installed models
  // "ok", "refuse404", "refuse500", "error_only" (200 and only an error line, as the real engine
  // answers an unknown name), "no_success", "over_total", "non_object", "crlf"
  std::string pull = "ok";
  int pull_pause_ms = 0;                    // before every pull line
  std::vector<std::string> pull_writes;     // raw 200 body chunks instead of the lines of `pull`
  std::vector<std::string> unknown_models;  // pulls of these answer as "error_only"
  std::vector<std::string> models;          // installed from the start
  std::deque<GenerateScript> generate;      // one per request, in order; then default_pieces
  std::vector<std::string> default_pieces = {"## Summary\n", "Notes."};
};

inline Scenario scenario_from_json(const Json& j) {
  Scenario s;
  if (!j.is_object()) return s;
  auto text_of = [&](const Json& o, const char* k, std::string& out) {
    if (o.contains(k) && o[k].is_string()) out = o[k].get<std::string>();
  };
  auto text = [&](const char* k, std::string& out) { text_of(j, k, out); };
  auto number = [&](const Json& o, const char* k, int& out) {
    if (o.contains(k) && o[k].is_number_integer()) out = o[k].get<int>();
  };
  auto flag = [&](const Json& o, const char* k, bool& out) {
    if (o.contains(k) && o[k].is_boolean()) out = o[k].get<bool>();
  };
  auto texts = [&](const Json& o, const char* k, std::vector<std::string>& out) {
    if (!o.contains(k) || !o[k].is_array()) return;
    out.clear();
    for (const auto& v : o[k])
      if (v.is_string()) out.push_back(v.get<std::string>());
  };
  text("version", s.version);
  text("pull", s.pull);
  number(j, "start_delay_ms", s.start_delay_ms);
  number(j, "lifetime_s", s.lifetime_s);
  number(j, "tags_status", s.tags_status);
  number(j, "pull_pause_ms", s.pull_pause_ms);
  flag(j, "exit_at_once", s.exit_at_once);
  flag(j, "never_answer", s.never_answer);
  if (j.contains("tags_body") && j["tags_body"].is_string()) s.tags_body = j["tags_body"].get<std::string>();
  texts(j, "pull_writes", s.pull_writes);
  texts(j, "unknown_models", s.unknown_models);
  texts(j, "models", s.models);
  texts(j, "default_pieces", s.default_pieces);
  if (j.contains("generate") && j["generate"].is_array()) {
    for (const auto& g : j["generate"]) {
      std::vector<std::string> pieces;
      texts(g, "pieces", pieces);
      GenerateScript script = generate_answer(pieces);
      texts(g, "writes", script.writes);
      number(g, "status", script.status);
      number(g, "head_delay_ms", script.head_delay_ms);
      number(g, "pause_ms", script.pause_ms);
      flag(g, "reset", script.reset);
      number(g, "flood_ms", script.flood_ms);
      number(g, "flood_every_ms", script.flood_every_ms);
      int flood_pieces = 0, huge_line_bytes = 0;
      number(g, "flood_pieces", flood_pieces);
      number(g, "huge_line_bytes", huge_line_bytes);
      script.flood_pieces = static_cast<size_t>(std::max(flood_pieces, 0));
      script.huge_line_bytes = static_cast<size_t>(std::max(huge_line_bytes, 0));
      text_of(g, "flood_piece", script.flood_piece);
      // The runaway part comes before the closing line, which the engine then sends itself.
      if (script.runaway() && !g.contains("writes")) script.writes.pop_back();
      // "wait_for": one file per write ("" for none); write i waits until its file exists, so a
      // test can look at notes part-way and then let the next piece go.
      std::vector<std::string> gates;
      texts(g, "wait_for", gates);
      if (!gates.empty())
        script.before_write = [gates](size_t i) {
          if (i >= gates.size() || gates[i].empty()) return;
          const std::filesystem::path gate = gates[i];
          test::wait_in_folder(gate.parent_path(), [&] { return std::filesystem::exists(gate); }, test::kNoDeadline);
        };
      s.generate.push_back(std::move(script));
    }
  }
  return s;
}

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw, as received

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return std::nullopt;
  }
};

// Handles one connection at a time (the loopback server's way). Models live in memory, or as
// manifests under `models_dir` when one is given (the real library's layout:
// manifests/registry.ollama.ai/library/<model>/<tag>), so a restarted engine sees what was pulled.
class FakeOllama {
 public:
  explicit FakeOllama(Scenario scenario, std::filesystem::path models_dir = {}, std::filesystem::path log_file = {})
      : scenario_(std::move(scenario)), models_dir_(std::move(models_dir)), log_file_(std::move(log_file)) {
    for (const auto& m : scenario_.models) install(m);
  }

  // Changes the scenario while the engine runs.
  void edit(const std::function<void(Scenario&)>& change) {
    std::lock_guard<std::mutex> g(mu_);
    change(scenario_);
  }
  std::vector<LoggedRequest> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  // Waits until more than `count` requests have come or `deadline` has passed; how many came.
  size_t await_requests(size_t count, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> g(mu_);
    logged_.wait_until(g, deadline, [&] { return log_.size() > count; });
    return log_.size();
  }
  std::vector<LoggedRequest> requests_to(std::string_view path) const {
    std::vector<LoggedRequest> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Full names ("model:tag") in listing order.
  std::vector<std::string> installed() const {
    std::lock_guard<std::mutex> g(mu_);
    return installed_locked();
  }

  void handle(int fd, const std::string& raw, const test::StopFlag& stop) {
    LoggedRequest req = parse(raw);
    bool never_answer;
    {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(req);
      append_log_file(req);
      never_answer = scenario_.never_answer;
    }
    logged_.notify_all();
    if (never_answer) {
      test::LoopbackServer::pause(stop, std::chrono::hours(24));
      return;
    }
    if (req.method == "GET" && req.path == "/api/version") return send(fd, 200, "application/json; charset=utf-8", R"({"version":"0.0.0-fake"})");
    if (req.method == "GET" && req.path == "/api/tags") return tags(fd);
    if (req.method == "POST" && req.path == "/api/pull") return pull(fd, req, stop);
    if (req.method == "POST" && req.path == "/api/generate") return generate(fd, req, stop);
    send(fd, 404, "text/plain", "404 page not found");
  }

 private:
  static LoggedRequest parse(const std::string& raw) {
    LoggedRequest r;
    const size_t head_end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, head_end);
    if (head_end != std::string::npos) r.body = raw.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1) {
      r.method = first.substr(0, sp1);
      r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    return r;
  }

  void append_log_file(const LoggedRequest& r) {
    if (log_file_.empty()) return;
    Json j = Json::object();
    j["method"] = r.method;
    j["path"] = r.path;
    Json headers = Json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    j["headers"] = std::move(headers);
    j["body"] = r.body;
    std::ofstream(log_file_, std::ios::app) << dump_json(j) << "\n";
  }

  static const char* reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 400: return "Bad Request";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }
  static void send(int fd, int status, const std::string& type, const std::string& body) {
    test::LoopbackServer::send_text(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                                            "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  static void start_stream(int fd) {
    test::LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  }
  // False when the program has hung up.
  static bool chunk(int fd, const std::string& data) {
    if (data.empty()) return true;  // an empty chunk would end the body
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return test::LoopbackServer::send_text(fd, size + data + "\r\n");
  }

  // One generation line whose piece is `bytes` long, never held whole here.
  static bool huge_line(int fd, size_t bytes, const test::StopFlag& stop) {
    const std::string line = generate_line("");
    const size_t open = line.find(R"("response":"")") + 12;
    if (!chunk(fd, line.substr(0, open))) return false;
    const std::string block(65536, 'x');
    for (size_t sent = 0; sent < bytes && !stop; sent += block.size())
      if (!chunk(fd, block.substr(0, std::min(block.size(), bytes - sent)))) return false;
    return chunk(fd, line.substr(open));
  }

  // Lines of `s.flood_piece`, a thousand to a write (or one every `flood_every_ms`), until the count
  // or the time is reached.
  static bool flood(int fd, const GenerateScript& s, const test::StopFlag& stop) {
    const std::string line = generate_line(s.flood_piece);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.flood_ms);
    const size_t per_write = s.flood_every_ms > 0 ? 1 : 1000;
    size_t sent = 0;
    while (!stop) {
      const bool counted = s.flood_pieces > 0;
      if (counted ? sent >= s.flood_pieces : std::chrono::steady_clock::now() >= end) return true;
      const size_t n = counted ? std::min<size_t>(per_write, s.flood_pieces - sent) : per_write;
      std::string batch;
      batch.reserve(n * line.size());
      for (size_t i = 0; i < n; ++i) batch += line;
      if (!chunk(fd, batch)) return false;
      sent += n;
      if (s.flood_every_ms > 0) test::LoopbackServer::pause(stop, std::chrono::milliseconds(s.flood_every_ms));
    }
    return false;
  }
  static void end_stream(int fd) { test::LoopbackServer::send_text(fd, "0\r\n\r\n"); }
  static void reset(int fd) {
    linger l{1, 0};  // the close that follows sends a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  static std::string full_name(std::string name) {
    const size_t slash = name.rfind('/');
    if (name.find(':', slash == std::string::npos ? 0 : slash) == std::string::npos) name += ":latest";
    return name;
  }
  // manifests/<host>/<namespace>/<model>/<tag>, as the real library keeps them.
  std::filesystem::path manifest_path(const std::string& full) const {
    const size_t colon = full.rfind(':');
    std::string model = full.substr(0, colon), tag = full.substr(colon + 1);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t slash = model.find('/', start);
      parts.push_back(model.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() == 1) parts.insert(parts.begin(), "library");
    if (parts.size() == 2) parts.insert(parts.begin(), "registry.ollama.ai");
    std::filesystem::path p = models_dir_ / "manifests";
    for (const auto& part : parts) p /= part;
    return p / tag;
  }

  static constexpr uint64_t kModelSize = 4683087332;
  static constexpr const char* kDigest = "sha256:845dbda0ea48ed749caafd9e6037047aa19acfcfd82e704d7ca97d631a0b697e";

  void install(const std::string& name) {
    const std::string full = full_name(name);
    if (models_dir_.empty()) {
      if (std::find(memory_.begin(), memory_.end(), full) == memory_.end()) memory_.push_back(full);
      return;
    }
    const auto path = manifest_path(full);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    Json layer = Json::object();
    layer["mediaType"] = "application/vnd.ollama.image.model";
    layer["digest"] = kDigest;
    layer["size"] = kModelSize;
    Json manifest = Json::object();
    manifest["schemaVersion"] = 2;
    manifest["mediaType"] = "application/vnd.docker.distribution.manifest.v2+json";
    manifest["layers"] = Json::array({layer});
    std::ofstream(path) << dump_json(manifest);
  }

  std::vector<std::string> installed_locked() const {
    std::vector<std::string> out = memory_;
    const auto root = models_dir_ / "manifests";
    std::error_code ec;
    if (models_dir_.empty() || !std::filesystem::is_directory(root, ec)) return out;
    std::vector<std::string> found;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const auto rel = std::filesystem::relative(it->path(), root, ec);
      std::vector<std::string> parts;
      for (const auto& p : rel) parts.push_back(p.string());
      if (parts.size() != 4) continue;
      std::string name = parts[0] == "registry.ollama.ai"
                             ? (parts[1] == "library" ? parts[2] : parts[1] + "/" + parts[2])
                             : parts[0] + "/" + parts[1] + "/" + parts[2];
      found.push_back(name + ":" + parts[3]);
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
    return out;
  }

  void tags(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    if (scenario_.tags_body) return send(fd, scenario_.tags_status, "application/json; charset=utf-8", *scenario_.tags_body);
    Json models = Json::array();
    for (const auto& name : installed_locked()) {
      Json details = Json::object();
      details["parent_model"] = "";
      details["format"] = "gguf";
      details["family"] = "qwen2";
      details["families"] = Json::array({"qwen2"});
      details["parameter_size"] = "7.6B";
      details["quantization_level"] = "Q4_K_M";
      Json m = Json::object();
      m["name"] = name;
      m["model"] = name;
      m["modified_at"] = "2025-01-01T00:00:00.000000000Z";
      m["size"] = kModelSize;
      m["digest"] = "845dbda0ea48ed749caafd9e6037047aa19acfcfd82e704d7ca97d631a0b697e";
      m["details"] = std::move(details);
      models.push_back(std::move(m));
    }
    Json body = Json::object();
    body["models"] = std::move(models);
    send(fd, scenario_.tags_status, "application/json; charset=utf-8", dump_json(body));
  }

  static Json line(std::initializer_list<std::pair<const char*, Json>> members) {
    Json j = Json::object();
    for (const auto& [k, v] : members) j[k] = v;
    return j;
  }

  void pull(int fd, const LoggedRequest& req, const test::StopFlag& stop) {
    auto body = Json::parse(req.body, nullptr, false);
    // What the program must send: exactly {"name", "stream": true} and no user agent.
    if (!body.is_object() || body.size() != 2 || !body.contains("name") || !body["name"].is_string() ||
        !body["stream"].is_boolean() || !body["stream"].get<bool>() || req.header("User-Agent"))
      return send(fd, 400, "application/json; charset=utf-8", R"({"error":"unexpected pull request"})");
    const std::string name = body["name"].get<std::string>();
    std::string mode;
    int pause_ms;
    std::vector<std::string> raw;
    {
      std::lock_guard<std::mutex> g(mu_);
      mode = scenario_.pull;
      pause_ms = scenario_.pull_pause_ms;
      raw = scenario_.pull_writes;
      for (const auto& unknown : scenario_.unknown_models)
        if (unknown == name) mode = "error_only";
    }
    if (mode == "refuse404")
      return send(fd, 404, "application/json; charset=utf-8", R"({"error":"pull model manifest: file does not exist"})");
    if (mode == "refuse500") return send(fd, 500, "text/plain", "");
    if (!raw.empty()) {
      start_stream(fd);
      for (const auto& w : raw) chunk(fd, w);
      return end_stream(fd);
    }

    const uint64_t total = kModelSize;
    std::vector<Json> lines;
    if (mode == "error_only") {
      lines.push_back(line({{"error", "pull model manifest: file does not exist"}}));
    } else {
      const std::string digest = kDigest;
      const std::string pulling = "pulling " + digest.substr(7, 12);
      lines.push_back(line({{"status", "pulling manifest"}}));
      for (uint64_t done : {uint64_t{0}, total / 2, mode == "over_total" ? total * 2 : total})
        lines.push_back(line({{"status", pulling}, {"digest", digest}, {"total", total}, {"completed", done}}));
      if (mode == "non_object") {
        lines.push_back(Json::array({1, 2, 3}));
        lines.push_back("verifying");
      }
      lines.push_back(line({{"status", "verifying sha256 digest"}}));
      lines.push_back(line({{"status", "writing manifest"}}));
      if (mode != "no_success") lines.push_back(line({{"status", "success"}}));
    }
    start_stream(fd);
    const std::string eol = mode == "crlf" ? "\r\n" : "\n";
    for (const auto& l : lines) {
      if (stop) return;
      test::LoopbackServer::pause(stop, std::chrono::milliseconds(pause_ms));
      if (l.is_object() && l.value("status", "") == "success") {
        std::lock_guard<std::mutex> g(mu_);
        install(name);
      }
      chunk(fd, dump_json(l) + eol);
    }
    end_stream(fd);
  }

  void generate(int fd, const LoggedRequest& req, const test::StopFlag& stop) {
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("model") || !body["model"].is_string())
      return send(fd, 400, "application/json; charset=utf-8", R"({"error":"model is required"})");
    GenerateScript s;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (scenario_.generate.empty()) {
        s = generate_answer(scenario_.default_pieces);
      } else {
        s = std::move(scenario_.generate.front());
        scenario_.generate.pop_front();
      }
    }
    test::LoopbackServer::pause(stop, std::chrono::milliseconds(s.head_delay_ms));
    if (s.status != 200) {
      std::string all;
      for (const auto& w : s.writes) all += w;
      return send(fd, s.status, "application/json; charset=utf-8", all);
    }
    start_stream(fd);
    for (size_t i = 0; i <= s.writes.size(); ++i) {
      if (s.before_write) s.before_write(i);
      if (i == s.writes.size()) break;
      test::LoopbackServer::pause(stop, std::chrono::milliseconds(s.pause_ms));
      chunk(fd, s.writes[i]);
    }
    if (s.huge_line_bytes > 0 && !huge_line(fd, s.huge_line_bytes, stop)) return;
    if ((s.flood_ms > 0 || s.flood_pieces > 0) && !flood(fd, s, stop)) return;
    if (s.runaway()) chunk(fd, generate_done_line());
    if (s.reset) return reset(fd);
    end_stream(fd);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  Scenario scenario_;
  std::filesystem::path models_dir_;
  std::filesystem::path log_file_;
  std::vector<std::string> memory_;
  std::vector<LoggedRequest> log_;
};

// What a program on an engine's port may send to GET /api/tags: a listing a byte every 20 ms, each
// wait short and the whole of it seconds long; head and all, or a quick head and then its body.
inline test::HttpReply trickled_tags(bool head_too = true) {
  using namespace std::chrono_literals;
  const std::string body = R"({"models":[)" + std::string(200, ' ') + "]}";
  auto r = test::HttpReply::text(200, head_too ? body : "", "application/json");
  if (head_too) r.trickle = 20ms;
  else
    for (char c : body) r.pieces.push_back({std::string(1, c), 20ms});
  return r;
}

// The engine on a free loopback port inside the test process.
class InProcessEngine {
 public:
  explicit InProcessEngine(Scenario scenario = {}, std::filesystem::path models_dir = {})
      : fake_(std::move(scenario), std::move(models_dir)),
        server_([this](int fd, const std::string& raw, const test::StopFlag& stop) { fake_.handle(fd, raw, stop); }) {}

  // The base address, without a trailing "/", e.g. "http://127.0.0.1:40123".
  std::string url() const { return server_.url(""); }
  FakeOllama& operator*() { return fake_; }
  FakeOllama* operator->() { return &fake_; }

 private:
  FakeOllama fake_;
  test::LoopbackServer server_;
};

}  // namespace qv::fake
