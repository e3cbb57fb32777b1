// The program behind the loopback front, driven over HTTP as the page drives it: killed while it
// records and started again, sent a command nested far beyond any real one, and kept in a home
// folder named in Latin-1.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/transcribe/transcription_fixture.h"
#include "common/local_time.h"
#include "common/text.h"
#include "platform/process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/percent_encode.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Appends what arrives within `wait`; false once the peer has closed or failed.
bool receive(int fd, std::string& into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// One run of the loopback front on a home folder of its own (its data home home/share, unless
// `env` names one); it ends when its input closes.
class Front {
 public:
  explicit Front(const fs::path& home, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("HOME", home.string());
    if (std::none_of(env.begin(), env.end(), [](const auto& v) { return v.first == "XDG_DATA_HOME"; }))
      env.emplace_back("XDG_DATA_HOME", (home / "share").string());
    SpawnOptions options;
    options.program = test::build_dir() / "tests" / "quenlivar_loopback_front";
    options.env = environment_with(env);
    options.in = options.out = Stdio::Pipe;
    options.err = Stdio::Inherit;
    auto child = Child::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    std::string line;
    const auto deadline = Clock::now() + 30s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline)
      if (!receive(child_->stdout_pipe.get(), line, 100ms)) break;
    // http://127.0.0.1:<port>/?token=<token>
    const auto colon = line.find(':', 7), slash = line.find('/', colon), eq = line.find('=');
    if (colon == std::string::npos || eq == std::string::npos) throw std::runtime_error("no address: " + line);
    port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
    token_ = line.substr(eq + 1, line.find('\n') - eq - 1);
    events_ = open("GET /__shell/events", "");
  }
  ~Front() {
    if (!child_) return;
    child_->stdin_pipe.reset();  // it ends with its input
    if (!child_->wait_for(10s)) child_->kill_tree();
  }

  // As a kill -9 or a power cut ends the program: nothing of it runs on.
  void kill() {
    child_->kill_tree();
    child_->wait();
    child_.reset();
  }
  bool running() { return child_ && !child_->try_wait(); }

  // POST /__shell/invoke: the status code and body of the front's own answer (not the command's).
  std::pair<int, std::string> post(const std::string& envelope) {
    UniqueFd fd = open("POST /__shell/invoke", envelope);
    std::string reply;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && receive(fd.get(), reply, 100ms)) {
    }
    const auto body = reply.find("\r\n\r\n");
    if (reply.size() < 12 || body == std::string::npos) return {0, reply};
    return {std::stoi(reply.substr(9, 3)), reply.substr(body + 4)};
  }
  // Sends `bytes` as they are (then stops sending, when `half_close`) and reads the answer until
  // the front closes: its status line, or "" when it closed without one.
  std::string raw(const std::string& bytes, bool half_close) {
    const std::string reply = exchange(bytes, half_close);
    return reply.substr(0, reply.find("\r\n"));
  }
  // The whole answer to `bytes`, as it came until the front closed.
  std::string exchange(const std::string& bytes, bool half_close = false) {
    UniqueFd fd = test::connect_loopback(port_);
    EXPECT_TRUE(fd && write_all(fd.get(), bytes));
    if (half_close) ::shutdown(fd.get(), SHUT_WR);
    std::string reply;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && receive(fd.get(), reply, 100ms)) {
    }
    return reply;
  }
  std::string host_and_token() const {
    return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Quenlivar-Token: " + token_ + "\r\n";
  }
  // Sends a command and waits for its answer on the event stream: {"kind": "resolve"/"reject", …}.
  Json call(uint64_t id, const std::string& cmd, const Json& args) {
    auto [status, body] = post(dump_json(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
    EXPECT_EQ(status, 200) << body;
    auto answer = wait_for([&](const Json& m) { return m["kind"] != "event" && m["id"] == id; });
    return answer ? *answer : Json();
  }
  // The first message from the page channel that `match` takes, waiting up to `wait`.
  template <class Match>
  std::optional<Json> wait_for(Match match, std::chrono::seconds wait = 60s) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      for (const auto& m : messages_)
        if (match(m)) return m;
      if (Clock::now() > deadline || !read_events()) return std::nullopt;
    }
  }

 private:
  UniqueFd open(const std::string& request_line, const std::string& body) {
    UniqueFd fd = test::connect_loopback(port_);
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string request = request_line + " HTTP/1.1\r\nHost: " + host + "\r\nX-Quenlivar-Token: " + token_ +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    EXPECT_TRUE(fd && write_all(fd.get(), request)) << request_line;
    return fd;
  }
  // Takes in the frames that arrive within a moment; each "data: " frame is a batch of messages.
  bool read_events() {
    if (!receive(events_.get(), stream_, 100ms)) return false;
    for (size_t end; (end = stream_.find("\n\n")) != std::string::npos; stream_.erase(0, end + 2)) {
      const auto data = stream_.find("data: ");
      if (data == std::string::npos || data > end) continue;
      auto batch = parse_strict(std::string_view(stream_).substr(data + 6, end - data - 6));
      EXPECT_TRUE(batch) << batch.error();
      if (batch)
        for (auto& m : *batch) messages_.push_back(std::move(m));
    }
    return true;
  }

  std::optional<Child> child_;
  int port_ = 0;
  std::string token_;
  UniqueFd events_;
  std::string stream_;
  std::vector<Json> messages_;
};

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The fake tools hear "Hello there." from one speaker, and notes are off.
void hear_hello_with_notes_off(test::PreparedTools& tools, const fs::path& data) {
  tools.whisper(Json::parse(R"([{"json": {"language": "en", "segments": [[0, 400, "Hello there."]]}}])"));
  tools.diarize(Json::parse(R"([{"turns": [[0.0, 0.4, 0]]}])"));
  Settings settings = default_settings();
  settings.summaries = false;
  ASSERT_TRUE(SettingsFile(data).write(settings));
}

// Whether any process of this machine has `file` open (read from /proc; a process that ends while
// it is read is passed over).
bool held_open(const fs::path& file) {
  std::error_code ec;
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
    std::error_code fd_ec;
    for (fs::directory_iterator fd(process->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd->path(), link_ec) == file) return true;
    }
  }
  return false;
}

TEST(LoopbackFront, ARecordingCutShortByAKillIsAMeetingAtTheNextStartAndIsTranscribed) {
  test::TempDir home;
  const fs::path data = home / "share" / "com.quenlivar.app";
  std::string wav;
  {
    Front first(home.path(), {{"QUENLIVAR_TEST_TONE", "1"},
                              {"QUENLIVAR_RECORDER_BIN", (test::bin_dir() / "quenlivar-recorder").string()}});
    Json started = first.call(1, "recorder_start", Json{{"sources", Json::array({"mic"})}});
    ASSERT_EQ(started["kind"], "resolve") << started;
    wav = started["value"].get<std::string>();
    // Half a second of tone has reached the file.
    test::wait_in_folder(fs::path(wav).parent_path(), [&] { return fs::exists(wav) && fs::file_size(wav) >= 44 + 16000; },
                         test::deadline_in(20s));
    ASSERT_GE(fs::file_size(wav), 44u + 16000u);
    first.kill();
  }
  // The recorder saw its input close and finished the file. A whole header alone is no proof: the
  // header is refreshed while the recording still runs. Finished means no process holds it open.
  std::string bytes;
  test::wait_in_folder(fs::path(wav).parent_path(), [&] {
    if (held_open(wav)) return false;
    return (bytes = test::read_file(wav)).size() >= 44 && le32(bytes, 4) == bytes.size() - 8;
  }, test::deadline_in(20s));
  ASSERT_FALSE(held_open(wav));
  ASSERT_EQ(le32(bytes, 4), bytes.size() - 8);
  const uint64_t duration_ms = (bytes.size() - 44) / 2 * 1000 / 16000;

  // The next start, with the fake speech-to-text tools in the data folder and notes off.
  test::PreparedTools tools(data, home.path());
  ASSERT_NO_FATAL_FAILURE(hear_hello_with_notes_off(tools, data));
  Front second(home.path(), {{"QUENLIVAR_WHISPER_BIN", (data / "bin" / kWhisperCliName).string()}});
  Json listed = second.call(1, "list_meetings", Json::object());
  ASSERT_EQ(listed["kind"], "resolve") << listed;
  ASSERT_EQ(listed["value"].size(), 1u) << listed;
  const Json meeting = listed["value"][0];
  EXPECT_EQ(meeting["wavPath"], wav);
  EXPECT_EQ(meeting["status"], "recorded");
  EXPECT_EQ(meeting["durationMs"], duration_ms);
  EXPECT_EQ(format_local_time(std::chrono::system_clock::time_point(
                                  std::chrono::milliseconds(meeting["createdMs"].get<int64_t>())),
                              "%Y-%m-%d-%H%M%S.wav"),
            fs::path(wav).filename().string());
  EXPECT_NE(test::read_file(data / "logs" / "quenlivar.log").find("Recovered recording " + wav + " as a new meeting.\n"),
            std::string::npos);

  // The Library's keeper asks for it, and it is transcribed.
  Json keeper = second.call(2, "start_processing", Json{{"meetingId", meeting["id"]}, {"force", false}});
  ASSERT_EQ(keeper["kind"], "resolve") << keeper;
  EXPECT_EQ(keeper["value"]["status"], "transcribing");
  auto done = second.wait_for([](const Json& m) {
    return m["kind"] == "event" && m["event"] == "meeting-updated" && m["payload"]["status"] != "transcribing";
  });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["status"], "transcribed") << *done;
  EXPECT_NE((*done)["payload"]["transcript"].get<std::string>().find("Hello there."), std::string::npos) << *done;
  EXPECT_EQ(tools.whisper_calls().size(), 1u);
}

// A home folder named in Latin-1 is used as it is: the library lies under it; a recording made by
// the real recorder and an import are listed, read, transcribed, found and exported; the recording
// plays through the asset route from the wavPath the page got (its odd byte as U+FFFD); a deletion
// takes its file. Nothing is made at the folder's U+FFFD spelling.
TEST(LoopbackFront, AHomeFolderNamedInLatin1IsUsedAsGiven) {
  test::TempDir tmp;
  const fs::path home = tmp / "Jos\xe9", data = home / ".local" / "share" / "com.quenlivar.app";
  const std::string shown_recordings = to_valid_utf8((data / "recordings").string()) + "/";
  test::PreparedTools tools(data, tmp.path());
  tools.whisper(Json::parse(R"([{"json": {"language": "en", "segments": [[0, 400, "Hello {mean}."]]}}])"));
  tools.diarize(Json::parse(R"([{"turns": [[0.0, 0.4, 0]]}])"));
  Settings settings = default_settings();
  settings.summaries = false;
  ASSERT_TRUE(SettingsFile(data).write(settings));
  const fs::path source = tmp / "talk.wav";
  test::write_recording(source, {test::channel(2000, 1000)});

  Front front(home, {{"XDG_DATA_HOME", ""}, {"QUENLIVAR_TEST_TONE", "1"},
                     {"QUENLIVAR_RECORDER_BIN", (test::bin_dir() / "quenlivar-recorder").string()}});
  ASSERT_EQ(front.call(1, "recorder_start", Json{{"sources", Json::array({"mic"})}})["kind"], "resolve");
  ASSERT_TRUE(front.wait_for([](const Json& m) {
    return m["event"] == "recorder-event" && m["payload"]["event"] == "level";
  }));
  const Json recorded = front.call(2, "recorder_stop", Json::object());
  ASSERT_EQ(recorded["kind"], "resolve") << recorded;
  EXPECT_GT(recorded["value"]["durationMs"], 0u) << recorded;
  const Json imported = front.call(3, "import_audio", Json{{"path", source.string()}});
  ASSERT_EQ(imported["kind"], "resolve") << imported;
  const std::string wav_path = recorded["value"]["wavPath"];
  const fs::path wav = data / "recordings" / fs::path(wav_path).filename();
  for (const Json& made : {recorded, imported}) {
    const std::string shown = made["value"]["wavPath"];
    EXPECT_EQ(shown.rfind(shown_recordings, 0), 0u) << made;
    EXPECT_TRUE(fs::is_regular_file(data / "recordings" / fs::path(shown).filename())) << shown;
  }
  // Both made in the same millisecond or not: listed newest first, in either order then.
  const Json listed = front.call(4, "list_meetings", Json::object());
  EXPECT_TRUE(listed["value"] == Json::array({imported["value"], recorded["value"]}) ||
              listed["value"] == Json::array({recorded["value"], imported["value"]}))
      << listed;
  const Json read = front.call(5, "get_meeting", Json{{"meetingId", recorded["value"]["id"]}});
  EXPECT_EQ(read["value"], recorded["value"]) << read;

  // Transcribed: whisper-cli read the file by its bytes ("{mean}" is the mean of what it read), and
  // the speaker separation read it too.
  const Json id = imported["value"]["id"];
  ASSERT_EQ(front.call(6, "start_processing", Json{{"meetingId", id}, {"force", false}})["kind"], "resolve");
  auto done = front.wait_for([&](const Json& m) {
    return m["event"] == "meeting-updated" && m["payload"]["id"] == id && m["payload"]["status"] != "transcribing";
  });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["status"], "transcribed") << *done;
  const Json found = front.call(7, "list_meetings", Json{{"query", "Hello"}});
  ASSERT_EQ(found["value"].size(), 1u) << found;
  EXPECT_EQ(found["value"][0]["transcript"], "[speaker 1] Hello 1000.");
  const Json exported = front.call(8, "export_meeting", Json{{"meetingId", id}, {"format", "txt"}});
  EXPECT_NE(exported["value"]["text"].get<std::string>().find("Hello 1000."), std::string::npos) << exported;

  // Played as the page asks: its wavPath through convertFileSrc's encoding.
  const std::string bytes = test::read_file(wav);
  const std::string ask = "GET /asset/" + test::percent_encode(wav_path) + " HTTP/1.1\r\n" + front.host_and_token();
  const std::string whole = front.exchange(ask + "\r\n"), part = front.exchange(ask + "Range: bytes=0-3\r\n\r\n");
  EXPECT_EQ(whole.substr(0, whole.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), bytes);
  EXPECT_EQ(part.substr(0, part.find("\r\n")), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), "RIFF");

  const Json deleted = front.call(9, "delete_meeting", Json{{"meetingId", recorded["value"]["id"]}});
  EXPECT_EQ(deleted["value"], Json()) << deleted;
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_EQ(front.call(10, "list_meetings", Json::object())["value"].size(), 1u);
  EXPECT_FALSE(fs::exists(tmp / "Jos\uFFFD"));
}

// Recordings and transcripts kept on another disk, their folders linked back into the data
// folder: an import lands there, plays through the asset route, is transcribed with its copy
// there, and a deletion takes both, so the next start finds nothing to bring back.
TEST(LoopbackFront, RecordingsAndTranscriptsLinkedToAnotherDiskPlayAndDeleteAsTheirOwn) {
  test::TempDir tmp;
  const fs::path home = tmp / "home", data = home / "share" / "com.quenlivar.app";
  const fs::path disk = tmp / "disk", recordings = disk / "recordings", transcripts = disk / "transcripts";
  for (const auto& folder : {data, recordings, transcripts}) fs::create_directories(folder);
  fs::create_directory_symlink(recordings, data / "recordings");
  fs::create_directory_symlink(transcripts, data / "transcripts");
  test::PreparedTools tools(data, tmp.path());
  ASSERT_NO_FATAL_FAILURE(hear_hello_with_notes_off(tools, data));
  const fs::path source = tmp / "talk.wav";
  test::write_recording(source, {test::channel(2000, 1000)});

  {
    Front front(home);
    const Json imported = front.call(1, "import_audio", Json{{"path", source.string()}});
    ASSERT_EQ(imported["kind"], "resolve") << imported;
    const Json id = imported["value"]["id"];
    const std::string wav_path = imported["value"]["wavPath"];
    const fs::path wav = recordings / fs::path(wav_path).filename();
    ASSERT_TRUE(fs::is_regular_file(wav)) << wav_path;
    ASSERT_EQ(front.call(2, "start_processing", Json{{"meetingId", id}, {"force", false}})["kind"], "resolve");
    auto done = front.wait_for([&](const Json& m) {
      return m["event"] == "meeting-updated" && m["payload"]["id"] == id && m["payload"]["status"] != "transcribing";
    });
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["payload"]["status"], "transcribed") << *done;
    const fs::path copy = transcripts / (id.get<std::string>() + ".md");
    EXPECT_TRUE(fs::is_regular_file(copy));

    const std::string played = front.exchange("GET /asset/" + test::percent_encode(wav_path) + " HTTP/1.1\r\n" +
                                              front.host_and_token() + "Range: bytes=0-3\r\n\r\n");
    EXPECT_EQ(played.substr(0, played.find("\r\n")), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(played.substr(played.find("\r\n\r\n") + 4), "RIFF");

    EXPECT_EQ(front.call(3, "delete_meeting", Json{{"meetingId", id}})["value"], Json());
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_FALSE(fs::exists(copy));
  }
  Front again(home);
  EXPECT_EQ(again.call(1, "list_meetings", Json::object())["value"], Json::array());
  EXPECT_TRUE(fs::is_empty(recordings));
  EXPECT_TRUE(fs::is_empty(transcripts));
}

TEST(LoopbackFront, ACommandNestedFarTooDeepIsRefusedAndTheNextOneAnswered) {
  test::TempDir home;
  Front front(home.path());
  const size_t depth = 200000;
  auto [status, text] = front.post(R"({"id":1,"cmd":"list_meetings","args":{"query":)" + std::string(depth, '[') +
                                   std::string(depth, ']') + "}}");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(text, "unreadable command envelope: nested deeper than 256 levels at line 1 column 301");
  Json answer = front.call(2, "list_meetings", Json::object());
  EXPECT_EQ(answer["kind"], "resolve") << answer;
  EXPECT_EQ(answer["value"], Json::array());
  EXPECT_TRUE(front.running());
}

// Every request the front cannot take is answered with its status, not dropped unanswered.
TEST(LoopbackFront, ARequestItCannotTakeIsAnsweredWithItsStatus) {
  test::TempDir home;
  Front front(home.path());
  const std::string invoke = "POST /__shell/invoke HTTP/1.1\r\n";
  const std::string envelope = R"({"id":1,"cmd":"list_meetings","args":{}})";
  struct Case {
    std::string what, bytes;
    bool half_close;
    std::string status_line;
  } cases[] = {
      {"two Host headers", invoke + front.host_and_token() + "Host: evil.example\r\nContent-Length: " +
                               std::to_string(envelope.size()) + "\r\n\r\n" + envelope,
       false, "HTTP/1.1 400 Bad Request"},
      {"a body past the limit", invoke + front.host_and_token() + "Content-Length: 2097152\r\n\r\n" +
                                    std::string(65536, '['),
       false, "HTTP/1.1 413 Content Too Large"},
      {"a Content-Length that is no number", invoke + front.host_and_token() + "Content-Length: 12x\r\n\r\n" + envelope,
       false, "HTTP/1.1 400 Bad Request"},
      {"two Content-Lengths", invoke + front.host_and_token() + "Content-Length: 5\r\nContent-Length: 50\r\n\r\n" + envelope,
       false, "HTTP/1.1 400 Bad Request"},
      {"a body shorter than its Content-Length", invoke + front.host_and_token() + "Content-Length: 100\r\n\r\n" + envelope,
       true, "HTTP/1.1 400 Bad Request"},
      {"a head cut short", invoke + front.host_and_token(), true, "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(front.raw(c.bytes, c.half_close), c.status_line) << c.what;
  Json answer = front.call(2, "list_meetings", Json::object());
  EXPECT_EQ(answer["kind"], "resolve") << answer;
  EXPECT_TRUE(front.running());
}

}  // namespace
}  // namespace qv
