/*
 * Tests the reader that turns the recorder's output into events, fed through a pipe. Bytes are
 * split into lines, each line is checked against a fixed event schema, and each accepted event
 * goes to the page as a `recorder-event`. When a command has put its sender in the shared
 * ReplySlot, the event also goes to that command. read_events runs the reader on the test thread
 * while a second thread writes, so every emission is already in the FakeShell when it returns. The
 * parse table checks each payload as serialized again and which lines are dropped; later tests
 * cover splitting, bad UTF-8, ordering, end of output and the reply channel itself.
 */
#include "recorder_host/recorder_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "recorder_host/recorder_host.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Both ends are close-on-exec and owned by UniqueFd; a failed pipe2 throws, so the test errors at
// once.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Feeds `pieces` (written one after the other) to a reader and returns the page events it emitted
// once the output ended.
std::vector<std::string> read_events(const std::vector<std::string>& pieces,
                                     std::shared_ptr<ReplySlot> slot = std::make_shared<ReplySlot>(),
                                     std::shared_ptr<test::FakeShell> shell = nullptr) {
  // The folder lives only for this call; the default shell and the CurrentRecording both use it.
  qv::test::TempDir dir;
  if (!shell) shell = std::make_shared<test::FakeShell>(dir.path());
  Pipe p;
  // The write end is moved into the lambda, so it closes once the writer thread is done with its
  // pieces; that close is the end of output that lets recorder_reader return. Write results are
  // ignored on purpose: a failed write only shows up as missing events.
  std::thread writer([&pieces, w = std::move(p.write)]() mutable {
    for (const std::string& piece : pieces) (void)write_all(w.get(), piece);
  });
  // recorder_reader blocks here until end of output, so after the join the shell holds every event
  // it will ever emit.
  recorder_reader(std::make_shared<CurrentRecording>(shell, dir.path()), slot, std::move(p.read));
  writer.join();
  std::vector<std::string> out;
  for (auto& [name, payload] : shell->events()) {
    // Every emission must be a `recorder-event`; any other name fails the case but its payload is
    // still collected.
    EXPECT_EQ(name, "recorder-event");
    out.push_back(dump_json(payload));
  }
  return out;
}

struct ParseCase {
  const char* name;
  std::string line;
  // Compared against dump_json of the emitted payload, so member order and number form matter.
  std::string page;  // the recorder-event payload; empty: the line is dropped
};

class ReaderParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ReaderParse, LineToPagePayload) {
  const ParseCase& c = GetParam();
  auto events = read_events({c.line + "\n"});
  // A dropped line must emit nothing at all, not an empty or partial payload.
  if (c.page.empty()) {
    EXPECT_TRUE(events.empty()) << c.line;
  } else {
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0], c.page);
  }
}

// Shared by the valid `stopped` case and by `tag_case`, so only the tag's spelling differs between
// an accepted and a dropped line.
const std::string kStopped =
    R"("out_path":"C:\\rec\\a.wav","duration_ms":1500,"sample_rate":16000,"channels":1,"bytes":48044)";

// Instance names come from `name`. `reordered` shows members emitted in a fixed order with `peak`
// 1 written as 1.0. The dropped cases cover duplicates, widths (channels 70000 > 65535,
// sample_rate 4294967296 = 2^32, bytes 2^64) and fractions in integer fields.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderParse,
    ::testing::Values(
        ParseCase{"ready", R"({"event":"ready"})", R"({"event":"ready"})"},
        ParseCase{"pong_blanks", " \t{\"event\":\"pong\"} \t", R"({"event":"pong"})"},
        ParseCase{"crlf", "{\"event\":\"pong\"}\r", R"({"event":"pong"})"},
        ParseCase{"reordered", R"({"rms":0.5,"event":"level","peak":1})",
                  R"({"event":"level","rms":0.5,"peak":1.0})"},
        ParseCase{"float_shortest", R"({"event":"level","rms":0.012,"peak":0.25})",
                  R"({"event":"level","rms":0.012,"peak":0.25})"},
        ParseCase{"extra_member_dropped", R"({"event":"warning","id":7,"message":"Mic \"A\" failed"})",
                  R"({"event":"warning","message":"Mic \"A\" failed"})"},
        ParseCase{"extra_member_on_ready", R"({"x":[1,{"event":"no"}],"event":"ready"})",
                  R"({"event":"ready"})"},
        ParseCase{"started", R"({"sources":["system","mic"],"out_path":"/r/a.wav","event":"started"})",
                  R"({"event":"started","out_path":"/r/a.wav","sources":["system","mic"]})"},
        ParseCase{"source_lost", R"({"event":"source_lost","source":"system","message":"gone"})",
                  R"({"event":"source_lost","source":"system","message":"gone"})"},
        ParseCase{"stopped", "{\"event\":\"stopped\"," + kStopped + "}",
                  "{\"event\":\"stopped\"," + kStopped + "}"},
        ParseCase{"stopped_widths_max",
                  R"({"event":"stopped","out_path":"a","duration_ms":18446744073709551615,"sample_rate":4294967295,"channels":65535,"bytes":0})",
                  R"({"event":"stopped","out_path":"a","duration_ms":18446744073709551615,"sample_rate":4294967295,"channels":65535,"bytes":0})"},
        ParseCase{"error", R"({"event":"error","message":"Nothing is recording."})",
                  R"({"event":"error","message":"Nothing is recording."})"},
        // Dropped lines.
        ParseCase{"two_values", R"({"event":"pong"}{"event":"pong"})", ""},
        ParseCase{"trailing_text", R"({"event":"pong"} x)", ""},
        ParseCase{"empty", "", ""},
        ParseCase{"not_object", R"(["pong"])", ""},
        ParseCase{"unknown_tag", R"({"event":"paused"})", ""},
        ParseCase{"tag_case", "{\"event\":\"Stopped\"," + kStopped + "}", ""},
        ParseCase{"no_event", R"({"message":"x"})", ""},
        ParseCase{"tag_not_text", R"({"event":1})", ""},
        ParseCase{"event_twice", R"({"event":"pong","event":"pong"})", ""},
        ParseCase{"field_twice", R"({"event":"warning","message":"a","message":"b"})", ""},
        ParseCase{"field_missing", R"({"event":"level","rms":0.5})", ""},
        ParseCase{"channels_too_wide",
                  R"({"event":"stopped","out_path":"a","duration_ms":1,"sample_rate":16000,"channels":70000,"bytes":1})", ""},
        ParseCase{"sample_rate_too_wide",
                  R"({"event":"stopped","out_path":"a","duration_ms":1,"sample_rate":4294967296,"channels":1,"bytes":1})", ""},
        ParseCase{"duration_negative",
                  R"({"event":"stopped","out_path":"a","duration_ms":-1,"sample_rate":16000,"channels":1,"bytes":1})", ""},
        ParseCase{"duration_fraction",
                  R"({"event":"stopped","out_path":"a","duration_ms":1.5,"sample_rate":16000,"channels":1,"bytes":1})", ""},
        ParseCase{"bytes_too_wide",
                  R"({"event":"stopped","out_path":"a","duration_ms":1,"sample_rate":16000,"channels":1,"bytes":18446744073709551616})", ""},
        ParseCase{"source_unknown", R"({"event":"source_lost","source":"speaker","message":"x"})", ""},
        ParseCase{"sources_not_array", R"({"event":"started","out_path":"a","sources":"mic"})", ""},
        ParseCase{"rms_text", R"({"event":"level","rms":"0.5","peak":1})", ""},
        ParseCase{"message_null", R"({"event":"error","message":null})", ""},
        ParseCase{"bom", "\xEF\xBB\xBF{\"event\":\"pong\"}", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The pieces split the warning at 5000 and 14000 (5000 + 9000), so no write boundary lines up with
// the end of a line.
TEST(RecorderReader, LinesOfAnyLengthAcrossReads) {
  // A line many times the reader's 8 KiB takes many reads, however the writes fall.
  std::string long_message(100'000, 'x');
  std::string warning = R"({"event":"warning","message":")" + long_message + "\"}\n";
  // Two lines in one write, then one line cut in three writes, then a last line with no "\n".
  auto events = read_events({"{\"event\":\"ready\"}\n{\"event\":\"pong\"}\n", warning.substr(0, 5000),
                             warning.substr(5000, 9000), warning.substr(14000), "{\"event\":\"pong\"}"});
  // Four events: ready and pong from the first write, the rebuilt warning, and the last pong,
  // emitted although no newline follows it.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"event":"ready"})");
  EXPECT_EQ(events[1], R"({"event":"pong"})");
  EXPECT_EQ(events[2], R"({"event":"warning","message":")" + long_message + "\"}");
  EXPECT_EQ(events[3], R"({"event":"pong"})");
}

// The first line has an invalid byte inside a JSON string and the second is raw bytes; both are
// dropped, and the third still reaches the page and the command.
TEST(RecorderReader, LineThatIsNotUtf8IsDroppedAndReadingGoesOn) {
  auto slot = std::make_shared<ReplySlot>();
  auto [tx, rx] = make_reply_channel();
  *slot->lock() = std::move(tx);
  auto events = read_events(
      {"{\"event\":\"warning\",\"message\":\"\xFF\"}\n\xFF\xFE\n", R"({"event":"started","out_path":"a","sources":["mic"]})" "\n"},
      slot);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"event":"started","out_path":"a","sources":["mic"]})");
  // A deadline of now only takes what is already queued, so this proves the reply was sent before
  // the reader returned.
  auto got = rx.recv_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<rec::Started>(*got));
}

// Each emission first drains the command's channel, so anything the command already got shows up
// before the page's entry.
TEST(RecorderReader, PageHearsOfEachEventBeforeTheWaitingCommand) {
  qv::test::TempDir dir;
  auto shell = std::make_shared<test::FakeShell>(dir.path());
  auto slot = std::make_shared<ReplySlot>();
  auto [tx, rx] = make_reply_channel();
  *slot->lock() = std::move(tx);
  std::vector<std::string> order;
  auto drain = [&order, r = &rx] {
    for (;;) {
      auto got = r->recv_until(std::chrono::steady_clock::now());
      if (!got) return;
      order.push_back("command:" + std::string(rec::event_tag(*got)));
    }
  };
  shell->on_emit = [&](const std::string&, const Json& payload) {
    drain();  // whatever the command already has arrived before this emission
    order.push_back("page:" + payload["event"].get<std::string>());
  };
  read_events({"{\"event\":\"level\",\"rms\":0.0,\"peak\":0.0}\n{\"event\":\"stopped\"," + kStopped + "}\n"},
              slot, shell);
  drain();
  // The expected order shows each event goes to the page first and then to the command, for
  // `level` as well as `stopped`.
  EXPECT_EQ(order, (std::vector<std::string>{"page:level", "command:level", "page:stopped", "command:stopped"}));
}

// With an empty slot every event still reaches the page, and the reader leaves the slot empty.
TEST(RecorderReader, WithNoCommandWaitingEveryEventStillReachesThePage) {
  auto slot = std::make_shared<ReplySlot>();
  auto events = read_events({"{\"event\":\"ready\"}\n{\"event\":\"started\",\"out_path\":\"a\",\"sources\":[]}\n"}, slot);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_FALSE(*slot->lock());
}

// At end of output the reader empties the slot, dropping the sender. The `level` queued earlier is
// still delivered, and only then does the receiver see `disconnected`.
TEST(RecorderReader, EndOfOutputTellsTheWaitingCommandNoAnswerWillCome) {
  auto slot = std::make_shared<ReplySlot>();
  auto [tx, rx] = make_reply_channel();
  *slot->lock() = std::move(tx);
  read_events({"{\"event\":\"level\",\"rms\":0.0,\"peak\":0.0}\n"}, slot);
  EXPECT_FALSE(*slot->lock());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  EXPECT_TRUE(rx.recv_until(deadline)) << "what came before the end still arrives";
  EXPECT_EQ(rx.recv_until(deadline).error(), RecvError::disconnected);
}

// mark_broken does not stop the reader from taking the sender and delivering the pong.
TEST(RecorderReader, BrokenSlotLockIsUsedAllTheSame) {
  auto slot = std::make_shared<ReplySlot>();
  auto [tx, rx] = make_reply_channel();
  *slot->lock() = std::move(tx);
  slot->mark_broken();
  read_events({"{\"event\":\"pong\"}\n"}, slot);
  EXPECT_TRUE(rx.recv_until(std::chrono::steady_clock::now()));
}

// await_waiting makes sure the receiver is blocked on the ManualClock before the clock moves, so
// advancing exactly 50 ms gives a timeout and not a race.
TEST(ReplyChannel, TimeoutClosedAndDroppedReceiver) {
  ManualClock clock;
  auto [tx, rx] = make_reply_channel();
  const auto t0 = clock.steady_now();
  auto timed_out = std::async(std::launch::async, [&, &rx = rx] { return rx.recv_until(t0 + 50ms, clock); });
  ASSERT_TRUE(clock.await_waiting(1, t0 + 50ms));
  clock.advance(50ms);
  EXPECT_EQ(timed_out.get().error(), RecvError::timeout);

  // An event sent from another thread wakes the receiver.
  auto woken = std::async(std::launch::async, [&, &rx = rx] { return rx.recv_until(t0 + 1h, clock); });
  ASSERT_TRUE(clock.await_waiting(1, t0 + 1h));
  // Sent from a separate thread while the receiver waits up to an hour on a clock that never
  // moves, so only the send can wake it.
  std::thread later([&, &tx = tx] { tx.send(rec::Pong{}); });
  EXPECT_TRUE(woken.get());
  later.join();

  { EventSender gone = std::move(tx); }
  EXPECT_EQ(rx.recv_until(t0 + 1h, clock).error(), RecvError::disconnected);

  auto [tx2, rx2] = make_reply_channel();
  { EventReceiver gone = std::move(rx2); }
  // With the receiver gone, send reports failure instead of queueing.
  EXPECT_FALSE(tx2.send(rec::Pong{}));
}

}  // namespace
}  // namespace qv
