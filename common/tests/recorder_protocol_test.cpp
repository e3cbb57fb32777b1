/*
 * Checks the recorder's line protocol in both directions: commands through parse_command and
 * serialize_recorder_command, and events through event_line and parse_recorder_event. Members that
 * are read must appear once, with the exact type and spelling. Members that are ignored may repeat
 * or hold anything. Integer fields have fixed ranges, floats print so they read back unchanged,
 * and EventOutput holds a lock across each emit_event so every line reaches its sink whole.
 */
#include "common/recorder_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

using namespace qv::rec;

namespace {

// Each line must yield this Command. Whitespace around the object, any member order, an id member,
// and repeated members that are never read all leave the result the same, and an empty sources
// list or out_path is still a valid rec_start.
TEST(RecorderProtocol, ParsesValidCommands) {
  struct Case {
    std::string line;
    Command want;
  };
  const Case cases[] = {
      {R"({"cmd":"ping"})", Ping{}},
      {R"({"cmd":"ping","id":7})", Ping{}},
      {R"({"cmd":"ping","id":1,"id":2,"x":{"a":1,"a":2}})", Ping{}},  // ignored members may repeat
      {R"({"cmd":"rec_stop"})", RecStop{}},
      {" {\"cmd\" : \"rec_stop\"}\t\r\n ", RecStop{}},
      {R"({"cmd":"rec_start","sources":["mic","system"],"out_path":"C:\\a\\b.wav"})",
       RecStart{{Source::mic, Source::system}, "C:\\a\\b.wav"}},
      {R"({"out_path":"/x.wav","sources":["system"],"cmd":"rec_start"})", RecStart{{Source::system}, "/x.wav"}},
      {R"({"cmd":"rec_start","sources":[],"out_path":""})", RecStart{{}, ""}},
      {R"({"cmd":"rec_start","sources":["mic","mic"],"out_path":"\u00e9"})",
       RecStart{{Source::mic, Source::mic}, "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto got = parse_command(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

// Refused lines cover case-sensitive tag and source names, a repeated cmd, sources or out_path,
// trailing text or a second object, a root that is not an object, missing or wrongly typed
// required members, and invalid UTF-8 even inside an ignored member.
TEST(RecorderProtocol, RefusesInvalidCommands) {
  const std::string cases[] = {
      "",
      "ping",
      R"({"cmd":"PING"})",
      R"({"command":"ping"})",
      R"({"cmd":"ping","cmd":"ping"})",
      R"({"cmd":"ping"}{"cmd":"ping"})",
      R"({"cmd":"ping"} x)",
      R"({"cmd":7})",
      R"({"cmd":null})",
      R"({"cmd":"pause"})",
      R"(["ping"])",
      R"("ping")",
      "\xEF\xBB\xBF{\"cmd\":\"ping\"}",
      R"({"cmd":"rec_start","sources":["mic"]})",
      R"({"cmd":"rec_start","out_path":"/a.wav"})",
      R"({"cmd":"rec_start","sources":["speaker"],"out_path":"/a.wav"})",
      R"({"cmd":"rec_start","sources":["Mic"],"out_path":"/a.wav"})",
      R"({"cmd":"rec_start","sources":"mic","out_path":"/a.wav"})",
      R"({"cmd":"rec_start","sources":[0],"out_path":"/a.wav"})",
      R"({"cmd":"rec_start","sources":["mic"],"out_path":null})",
      R"({"cmd":"rec_start","sources":["mic"],"out_path":5})",
      R"({"cmd":"rec_start","sources":["mic"],"out_path":"/a","out_path":"/a"})",
      R"({"cmd":"rec_start","sources":["mic"],"sources":["mic"],"out_path":"/a"})",
      "{\"cmd\":\"ping\",\"x\":\"\xFF\"}",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_command(c).has_value()) << c;
}

TEST(RecorderProtocol, WritesCommandsAsTheRecorderReadsThem) {
  EXPECT_EQ(serialize_recorder_command(RecStop{}), R"({"cmd":"rec_stop"})");
  RecStart start{{Source::mic, Source::system}, "C:\\Users\\a \"b\".wav"};
  std::string line = serialize_recorder_command(start);
  // Backslashes and quotes in the path are escaped, so the line parses back to an equal RecStart.
  EXPECT_EQ(line, R"({"cmd":"rec_start","sources":["mic","system"],"out_path":"C:\\Users\\a \"b\".wav"})");
  EXPECT_EQ(parse_command(line), Command(start));
  // serialize_sources keeps the order it is given, here system before mic, instead of sorting.
  EXPECT_EQ(serialize_sources({Source::system, Source::mic}).dump(), R"(["system","mic"])");
}

TEST(RecorderProtocol, WritesEventLinesExactly) {
  struct Case {
    Event e;
    std::string line;
  };
  const Case cases[] = {
      {Ready{}, R"({"event":"ready"})"},
      {Pong{}, R"({"event":"pong"})"},
      {Started{"/r/a.wav", {Source::mic, Source::system}},
       R"({"event":"started","out_path":"/r/a.wav","sources":["mic","system"]})"},
      {Level{0.0f, 0.0f}, R"({"event":"level","rms":0.0,"peak":0.0})"},
      {Level{0.0123f, 0.25f}, R"({"event":"level","rms":0.0123,"peak":0.25})"},
      {Level{0.012f, 1.0f}, R"({"event":"level","rms":0.012,"peak":1.0})"},
      {Level{0.2f, 0.5f}, R"({"event":"level","rms":0.2,"peak":0.5})"},
      {Level{std::numeric_limits<float>::quiet_NaN(), 0.5f}, R"({"event":"level","rms":null,"peak":0.5})"},
      {Warning{"No microphone was found."}, R"({"event":"warning","message":"No microphone was found."})"},
      {SourceLost{Source::system, "gone"}, R"({"event":"source_lost","source":"system","message":"gone"})"},
      {Stopped{"/r/a.wav", 1500, 16000, 1, 48044},
       R"({"event":"stopped","out_path":"/r/a.wav","duration_ms":1500,"sample_rate":16000,"channels":1,"bytes":48044})"},
      {Error{"say \"hi\"\nnow\x01 / \xC3\xA9"}, R"({"event":"error","message":"say \"hi\"\nnow\u0001 / é"})"},
      {Error{"C:\\a\\b"}, R"({"event":"error","message":"C:\\a\\b"})"},
      {Error{"bad \xFF byte"}, "{\"event\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_line(c.e), c.line);
}

// Each float, from 1e-7 up to the largest finite one, must be written with enough digits that
// parsing the level line gives back the identical value, not merely a close one.
TEST(RecorderProtocol, FloatsReadBackAsTheSameValue) {
  for (float f : {0.1f, 0.012f, 1e-7f, 0.33333334f, 0.99999994f, 1.17549435e-38f, 3.4028235e38f}) {
    auto parsed = parse_recorder_event(event_line(Level{f, f}));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::get<Level>(*parsed).rms, f);
  }
}

TEST(RecorderProtocol, ParsesEventsStrictly) {
  EXPECT_EQ(parse_recorder_event(R"(  {"event":"pong"} )"), Event(Pong{}));
  EXPECT_EQ(parse_recorder_event(R"({"event":"ready","extra":[1]})"), Event(Ready{}));
  // Members may come in any order and an integer peak is read as a float; writing the event again
  // restores the fixed order and prints 1 as 1.0.
  auto level = parse_recorder_event(R"({"rms":0.5,"event":"level","peak":1})");
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(*level, Event(Level{0.5f, 1.0f}));
  EXPECT_EQ(event_line(*level), R"({"event":"level","rms":0.5,"peak":1.0})");
  // The widest values accepted: duration_ms up to UINT64_MAX and channels up to 65535.
  EXPECT_EQ(parse_recorder_event(
                R"({"event":"stopped","out_path":"/a","duration_ms":18446744073709551615,"sample_rate":16000,"channels":65535,"bytes":0})"),
            Event(Stopped{"/a", UINT64_MAX, 16000, 65535, 0}));
  EXPECT_EQ(parse_recorder_event(R"({"event":"source_lost","message":"m","source":"mic"})"),
            Event(SourceLost{Source::mic, "m"}));

  // Refusals include channels above 65535, a sample_rate of 4294967296, a negative or fractional
  // duration, rms given as a string, an unknown source, a read member given twice, and a missing
  // bytes field.
  const std::string invalid[] = {
      "",
      R"({"event":"pong"}{"event":"pong"})",
      R"({"event":"paused"})",
      R"({"event":"Stopped"})",
      R"({"kind":"pong"})",
      R"({"event":"pong","event":"pong"})",
      R"({"event":"warning"})",
      R"({"event":"warning","message":"a","message":"b"})",
      R"({"event":"error","message":3})",
      R"({"event":"level","rms":0.1,"rms":0.2,"peak":1})",
      R"({"event":"stopped","out_path":"/a","duration_ms":1,"sample_rate":16000,"channels":1,"bytes":1,"bytes":2})",
      R"({"event":"level","rms":"0.5","peak":1})",
      R"({"event":"started","out_path":"/a","sources":["mic","speaker"]})",
      R"({"event":"source_lost","source":"speaker","message":"m"})",
      R"({"event":"source_lost","source":0,"message":"m"})",
      R"({"event":"stopped","out_path":"/a","duration_ms":1,"sample_rate":16000,"channels":70000,"bytes":1})",
      R"({"event":"stopped","out_path":"/a","duration_ms":-1,"sample_rate":16000,"channels":1,"bytes":1})",
      R"({"event":"stopped","out_path":"/a","duration_ms":1.5,"sample_rate":16000,"channels":1,"bytes":1})",
      R"({"event":"stopped","out_path":"/a","duration_ms":1,"sample_rate":4294967296,"channels":1,"bytes":1})",
      R"({"event":"stopped","out_path":"/a","duration_ms":1,"sample_rate":16000,"channels":1})",
  };
  for (const auto& line : invalid) EXPECT_FALSE(parse_recorder_event(line).has_value()) << line;
}

TEST(RecorderProtocol, EveryEventSurvivesARoundTrip) {
  const Event events[] = {Ready{}, Pong{}, Started{"/a", {Source::system}}, Level{0.25f, 0.5f},
                          Warning{"w"}, SourceLost{Source::mic, "l"}, Stopped{"/a", 1, 16000, 2, 44},
                          Error{"e"}};
  // Every event kind, written and parsed back, must compare equal to the event it came from.
  for (const auto& e : events) EXPECT_EQ(parse_recorder_event(event_line(e)), e) << event_line(e);
}

TEST(RecorderProtocol, OutputWritesWholeLinesUnderOneLock) {
  std::string collected;
  EventOutput out([&](std::string_view bytes) {
    // Written in two pieces: without the lock, lines of the two threads would mix.
    collected.append(bytes.substr(0, 3));
    std::this_thread::yield();
    collected.append(bytes.substr(3));
  });
  auto writer = [&](Event e) {
    for (int i = 0; i < 500; ++i) emit_event(out, e);
  };
  // Two threads send 500 events each through one EventOutput whose sink writes in two parts around
  // a yield. collected is guarded only by the lock EventOutput holds, so without it lines would
  // interleave.
  std::thread a(writer, Event(Pong{}));
  std::thread b(writer, Event(Warning{"x"}));
  a.join();
  b.join();
  // Every line must end in a newline and be one of the two whole event lines; two threads of 500
  // calls give exactly 1000.
  size_t pos = 0, lines = 0;
  while (pos < collected.size()) {
    size_t nl = collected.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = collected.substr(pos, nl - pos);
    EXPECT_TRUE(line == R"({"event":"pong"})" || line == R"({"event":"warning","message":"x"})") << line;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 1000u);
}

}  // namespace
