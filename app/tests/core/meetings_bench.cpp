// Speed and memory of the library's answers at a realistic size: 10,000 one-hour meetings of about
// 8,000 spoken words each, with segments and, for half of them, notes. The library is written once
// by `seed_library --generated` (a few minutes) and kept under build/bench-data for later runs.
//
// Every case runs in a process of its own (this program starts itself once per case), so no case
// inherits another's heap or caches, and each answer is set next to a raw SQLite read of the same
// rows in the same order, the most any listing could do with SQLite:
//   Warm/<case>              list_meetings' answer text after a first call, next to the raw read
//                            on the same connection (counters raw_ms, x_raw)
//   FirstCall/<case>/answer  the first answer in a fresh process; /raw the raw read's first call
//   EndToEnd/one_name        list_meetings for the 312-meeting search through the loopback front,
//                            from the command in to the last byte of the answer out, next to the
//                            raw read plus one write of the answer's bytes through a loopback
//                            socket (raw_write_ms, x_raw_write); the front's peak memory above
//                            its resting size while it answers (peak_MB, x_answer), what it
//                            still holds above that once the answers are out (after_MB) and
//                            how long it took to hand that back (back_ms)
// At the end a table puts the figures of the cases side by side.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "common/env.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "core/library.h"
#include "core/meeting_library.h"
#include "core/settings.h"
#include "platform/acceptor.h"
#include "platform/process.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMeetings = 10'000;
constexpr int kWordsPerMeeting = 8'000;

// XDG_DATA_HOME of the benchmark library; the data folder is its com.quenlivar.app.
fs::path library_root() { return test::build_dir() / "bench-data" / "library-10000x8000-v2"; }
fs::path library_dir() { return library_root() / "com.quenlivar.app"; }

void build_library_once() {
  const fs::path done = library_root() / "complete";
  if (fs::exists(done)) return;
  fs::remove_all(library_root());
  std::fprintf(stderr, "Writing the benchmark library in %s ...\n", library_dir().c_str());
  SpawnOptions seed;
  seed.program = test::build_dir() / "tests" / "tools" / "seed_library";
  seed.args = {library_dir().string(), "--generated", std::to_string(kMeetings), std::to_string(kWordsPerMeeting)};
  seed.err = Stdio::Inherit;
  auto ran = run_and_capture(seed);
  if (!ran || !ran->status.success()) throw std::runtime_error("seed_library failed");
  test::write_file(done, "");
}

AppState& library() {
  static std::unique_ptr<AppState> state = [] {
    auto db = open_library(library_dir());
    if (!db) throw std::runtime_error(db.error());
    return std::make_unique<AppState>(std::move(*db), std::make_shared<test::FakeShell>(library_dir()), library_dir());
  }();
  return *state;
}

struct Case {
  const char* name;
  std::optional<std::string> query;
};
const Case kCases[] = {
    {"list_all", std::nullopt},
    {"one_name", "kestor"},  // 312 meetings
    {"two_words", "marani budget"},
    {"common_word", "deadline"},  // every meeting
    {"no_match", "zeppelin"},
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The raw read: the listing's own ordering query, then the ten columns of each row as SQLite hands
// them out. Answers the bytes read.
size_t raw_read(sqlite3* db, const std::optional<std::string>& query) {
  const std::string trimmed(bounded_query(trim_ws(query.value_or(""))));
  const char* order_sql = trimmed.empty() ? "SELECT rowid FROM meetings ORDER BY created_ms DESC"
                                          : "SELECT m.rowid FROM meetings m JOIN meetings_fts f ON m.rowid = f.rowid "
                                            "WHERE meetings_fts MATCH ?1 ORDER BY m.created_ms DESC";
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, order_sql, -1, &raw, nullptr);
  Statement order(raw);
  const std::string expression = fts_expression(trimmed);
  if (!trimmed.empty()) sqlite3_bind_text(raw, 1, expression.c_str(), -1, SQLITE_STATIC);
  std::vector<sqlite3_int64> rowids;
  while (sqlite3_step(raw) == SQLITE_ROW) rowids.push_back(sqlite3_column_int64(raw, 0));
  sqlite3_prepare_v2(db,
                     "SELECT id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, "
                     "status, error FROM meetings WHERE rowid = ?1",
                     -1, &raw, nullptr);
  Statement row(raw);
  size_t bytes = 0;
  for (sqlite3_int64 id : rowids) {
    sqlite3_reset(raw);
    sqlite3_bind_int64(raw, 1, id);
    if (sqlite3_step(raw) != SQLITE_ROW) continue;
    for (int col = 0; col < 10; ++col) {
      if (col == 1 || col == 3) {
        bytes += static_cast<size_t>(sqlite3_column_int64(raw, col) & 1);
        continue;
      }
      const unsigned char* text = sqlite3_column_text(raw, col);
      const int n = sqlite3_column_bytes(raw, col);
      benchmark::DoNotOptimize(text);
      bytes += static_cast<size_t>(n);
    }
  }
  return bytes;
}

size_t timed_raw_read(const std::optional<std::string>& query) {
  auto lib = library().library.connection_for_tests();
  return raw_read(lib->get(), query);
}

size_t answer_size(const std::optional<std::string>& query) {
  auto answer = library().library.list_json(query);
  if (!answer) throw std::runtime_error(answer.error());
  return answer->size();
}

void BM_Warm(benchmark::State& st, const Case& c) {
  answer_size(c.query);  // the first call, paid before the clock runs
  timed_raw_read(c.query);
  double raw_ms = 0, answer_ms = 0;
  size_t bytes = 0;
  for (auto _ : st) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(timed_raw_read(c.query));
    raw_ms += ms_since(start);
    start = Clock::now();
    bytes = answer_size(c.query);
    const double took = ms_since(start);
    answer_ms += took;
    st.SetIterationTime(took / 1000);
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["raw_ms"] = raw_ms / n;
  st.counters["x_raw"] = answer_ms / raw_ms;
  st.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_FirstCall(benchmark::State& st, const Case& c, bool answer) {
  for (auto _ : st) benchmark::DoNotOptimize(answer ? answer_size(c.query) : timed_raw_read(c.query));
}

// ---- end to end, through the loopback front ----

UniqueFd connect_loopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the loopback front");
  return fd;
}

// Reads into `buf` until `done` says the bytes so far are complete.
template <class Done>
void read_until(int fd, std::string& buf, Done&& done) {
  char chunk[1 << 16];
  while (!done()) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("the loopback front closed the stream");
    buf.append(chunk, static_cast<size_t>(n));
  }
}

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

class LoopbackFront {
 public:
  LoopbackFront() {
    SpawnOptions o;
    o.program = test::build_dir() / "tests" / "quenlivar_loopback_front";
    o.env = environment_with({{"XDG_DATA_HOME", library_root().string()}});
    o.in = Stdio::Pipe;  // it serves while this stays open
    o.out = Stdio::Pipe;
    o.err = Stdio::Inherit;
    auto child = Child::spawn(o);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    std::string line;
    char c;
    while (::read(child_->stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(:(\d+)/\?token=(\w+))")))
      throw std::runtime_error("the loopback front said: " + line);
    port_ = std::stoi(m[1]);
    token_ = m[2];
    events_ = connect_loopback(port_);
    send(events_.get(), "GET /__shell/events HTTP/1.1\r\n" + headers() + "\r\n");
    std::string head;
    read_until(events_.get(), head, [&] { return head.find(": open\n\n") != std::string::npos; });
    pending_ = head.substr(head.find(": open\n\n") + 8);
  }

  pid_t pid() const { return child_->pid(); }

  // Sends list_meetings and waits for the last byte of the frame that carries its answer; answers
  // the frame's size. The frames are read as a page reads them, not kept.
  size_t list_meetings(const std::string& query) {
    const uint64_t id = ++next_id_;
    const std::string body = Json{{"id", id}, {"cmd", "list_meetings"}, {"args", {{"query", query}}}}.dump();
    UniqueFd call = connect_loopback(port_);
    send(call.get(), "POST /__shell/invoke HTTP/1.1\r\n" + headers() + "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string marker = "{\"kind\":\"resolve\",\"id\":" + std::to_string(id) + ",";
    std::string head;   // the frame's first bytes, enough to know whose answer it is
    size_t size = 0;
    std::vector<char> chunk(1 << 16);
    char last = 0;
    for (;;) {
      ssize_t n = ::recv(events_.get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) throw std::runtime_error("the loopback front closed the stream");
      const char* p = chunk.data();
      const char* end = p + n;
      while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* upto = nl ? nl + 1 : end;
        head.append(p, std::min(static_cast<size_t>(upto - p), 256 - std::min<size_t>(head.size(), 256)));
        size += static_cast<size_t>(upto - p);
        const char before = nl == nullptr ? 0 : nl > p ? nl[-1] : last;
        last = upto[-1];
        p = upto;
        if (nl == nullptr || before != '\n') continue;
        // A frame ends (its JSON holds no line break).
        if (head.find(marker) != std::string::npos) {
          if (p != end) throw std::runtime_error("more frames after the answer");
          return size;
        }
        head.clear();
        size = 0;
      }
    }
  }

 private:
  std::string headers() const {
    return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Quenlivar-Token: " + token_ + "\r\n";
  }
  static void send(int fd, const std::string& text) {
    if (!write_all(fd, text)) throw std::runtime_error("cannot write to the loopback front");
  }

  std::optional<Child> child_;
  int port_ = 0;
  std::string token_;
  UniqueFd events_;
  std::string pending_;
  uint64_t next_id_ = 0;
};

// One write of `bytes` through a loopback socket, until the reader holds the last byte.
double loopback_write_ms(const std::string& bytes) {
  auto listener = listen_on_loopback();
  if (!listener) throw std::runtime_error("cannot listen on loopback: " + listener.error());
  UniqueFd writer = connect_loopback(listener->port);
  UniqueFd reader(::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const auto start = Clock::now();
  std::thread drain([&] {
    std::vector<char> chunk(1 << 16);
    for (size_t got = 0; got < bytes.size();) {
      ssize_t n = ::recv(reader.get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  (void)write_all(writer.get(), bytes);
  drain.join();
  return ms_since(start);
}

// The front's size once it has settled: unchanged for a second and a half.
long settled_rss_kb(pid_t pid) {
  long settled = status_kb(pid, "VmRSS");
  auto since = Clock::now();
  for (auto until = since + std::chrono::seconds(10); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = status_kb(pid, "VmRSS");
    if (std::abs(now - settled) >= 256) {
      settled = now;
      since = Clock::now();
    } else if (Clock::now() - since > std::chrono::milliseconds(1500)) {
      break;
    }
  }
  return settled;
}

void BM_EndToEnd(benchmark::State& st, const Case& c) {
  LoopbackFront front;
  size_t bytes = front.list_meetings(*c.query);  // the front's first call, not counted
  const std::string answer_bytes(bytes, 'x');      // what the baseline writes: pages already in place
  // At rest: nothing in flight and the last answer's pages handed back. From here on the peak.
  const long resting = settled_rss_kb(front.pid());
  std::ofstream(("/proc/" + std::to_string(front.pid()) + "/clear_refs").c_str()) << "5";
  double e2e_ms = 0, raw_write_ms = 0;
  for (auto _ : st) {
    // One keystroke after another, as the Library sends them.
    auto start = Clock::now();
    bytes = front.list_meetings(*c.query);
    const double took = ms_since(start);
    e2e_ms += took;
    st.SetIterationTime(took / 1000);
    start = Clock::now();
    benchmark::DoNotOptimize(timed_raw_read(c.query));
    raw_write_ms += ms_since(start) + loopback_write_ms(answer_bytes);
  }
  const long peak = status_kb(front.pid(), "VmHWM") - resting;
  // The answers are out: the front comes back to its resting size.
  const auto out = Clock::now();
  long after = status_kb(front.pid(), "VmRSS") - resting;
  while (after > 1024 && Clock::now() - out < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = status_kb(front.pid(), "VmRSS") - resting;
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["raw_write_ms"] = raw_write_ms / n;
  st.counters["x_raw_write"] = e2e_ms / raw_write_ms;
  st.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
  st.counters["peak_MB"] = static_cast<double>(peak) / 1e3;
  st.counters["x_answer"] = static_cast<double>(peak) * 1e3 / static_cast<double>(bytes);
  st.counters["after_MB"] = static_cast<double>(after) / 1e3;
  st.counters["back_ms"] = ms_since(out);
}

// ---- writing meetings ----

// Inserting new meetings into a small library: one commit each, with the settings read for the
// language, as after a recording.
void BM_InsertMeeting(benchmark::State& st) {
  test::TempDir dir;
  auto db = open_library(dir.path());
  AppState state(std::move(*db), std::make_shared<test::FakeShell>(dir.path()), dir.path());
  for (auto _ : st) {
    auto m = state.library.insert("/bench/recordings/x.wav", 1000, load_settings(state.data_dir).transcript_language);
    benchmark::DoNotOptimize(m);
  }
  st.SetItemsProcessed(st.iterations());
}

// Storing a full transcript (8,000 words with segments) as the processing job does; the meeting
// is the benchmark library's first.
void BM_StoreMeetingText(benchmark::State& st) {
  const Meeting source = library().library.list("kestor")->front();
  test::TempDir dir;
  auto db = open_library(dir.path());
  AppState state(std::move(*db), std::make_shared<test::FakeShell>(dir.path()), dir.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(state.library.insert("/x.wav", 1, "auto")->id);
  size_t i = 0;
  for (auto _ : st) {
    auto r = state.library.store_text(ids[i++ % ids.size()], source.transcript, source.segments, source.summary_md,
                                      "ready");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * source.transcript.size()));
}

std::vector<std::string> register_cases() {
  std::vector<std::string> names;
  auto add = [&](const std::string& name, auto&&... args) {
    names.push_back(name);
    return benchmark::RegisterBenchmark(name.c_str(), args...)->Unit(benchmark::kMillisecond);
  };
  for (const Case& c : kCases) {
    const std::string name = c.name;
    add("Warm/" + name, BM_Warm, c)->UseManualTime();
    add("FirstCall/" + name + "/answer", BM_FirstCall, c, true)->Iterations(1);
    add("FirstCall/" + name + "/raw", BM_FirstCall, c, false)->Iterations(1);
  }
  add("EndToEnd/one_name", BM_EndToEnd, kCases[1])->UseManualTime()->Iterations(5);
  add("InsertMeeting", BM_InsertMeeting)->Unit(benchmark::kMicrosecond);
  add("StoreMeetingText", BM_StoreMeetingText);
  return names;
}

// Starts this program once per case, with the arguments it was given; prints the side-by-side
// table from their results.
int run_each_case_alone(int argc, char** argv, const std::vector<std::string>& names) {
  std::string filter = ".";
  std::vector<std::string> pass;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_filter=", 0) == 0) filter = a.substr(19);
    else if (a.rfind("--benchmark_out", 0) != 0) pass.push_back(a);
  }
  build_library_once();
  test::TempDir out;
  Json table = Json::array();
  for (const std::string& name : names) {
    if (!std::regex_search(name, std::regex(filter))) continue;
    SpawnOptions o;
    o.program = fs::read_symlink("/proc/self/exe");
    o.args = pass;
    // The names hold no regex specials; the library adds "/manual_time" and the like to some.
    o.args.push_back("--benchmark_filter=^" + name + "(/|$)");
    const fs::path json = out / "case.json";
    o.args.push_back("--benchmark_out=" + json.string());
    o.args.push_back("--benchmark_out_format=json");
    o.env = environment_with({{"QV_BENCH_ONE_CASE", "1"}});
    o.out = o.err = Stdio::Inherit;
    auto child = Child::spawn(o);
    if (!child || !child->wait().success()) {
      std::fprintf(stderr, "%s failed\n", name.c_str());
      continue;
    }
    auto result = parse_strict(test::read_file(json));
    if (result)
      for (const auto& b : (*result)["benchmarks"]) table.push_back(b);
  }
  // Side by side: each figure in milliseconds (or MB) with the counters that set it against raw.
  std::printf("\n%-28s %12s  %s\n", "case", "ms", "against raw / memory");
  std::map<std::string, double> first_call;
  for (const auto& b : table) {
    const std::string name = b["name"].get<std::string>();
    std::string extra;
    for (const char* k :
         {"raw_ms", "x_raw", "raw_write_ms", "x_raw_write", "answer_MB", "peak_MB", "x_answer", "after_MB", "back_ms"})
      if (b.contains(k)) extra += std::string(k) + "=" + std::to_string(b[k].get<double>()).substr(0, 8) + " ";
    const double ms = b["real_time"].get<double>();
    if (name.rfind("FirstCall/", 0) == 0) first_call[name.substr(0, name.rfind("/iterations"))] = ms;
    std::printf("%-28s %12.1f  %s\n", name.c_str(), ms, extra.c_str());
  }
  for (const Case& c : kCases) {
    const std::string base = std::string("FirstCall/") + c.name;
    if (first_call.contains(base + "/answer") && first_call.contains(base + "/raw"))
      std::printf("%-28s x_raw=%.2f\n", base.c_str(), first_call[base + "/answer"] / first_call[base + "/raw"]);
  }
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto names = qv::register_cases();
  if (!qv::env_flag("QV_BENCH_ONE_CASE")) return qv::run_each_case_alone(argc, argv, names);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
