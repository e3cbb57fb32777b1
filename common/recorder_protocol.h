#pragma once
// The line protocol between the desktop program and `quenlivar-recorder`: one compact JSON
// object per line. Commands travel on the recorder's standard input, events on its standard
// output. Both programs use this one module, so names, tags and field order cannot drift apart.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace qv::rec {

enum class Source : uint8_t { mic = 0, system = 1 };

std::string_view source_name(Source s);                      // "mic" / "system"
std::optional<Source> source_from_name(std::string_view s);  // exact, case-sensitive

// ---- Commands ---------------------------------------------------------------------------------

struct RecStart {
  std::vector<Source> sources;
  std::string out_path;
  bool operator==(const RecStart&) const = default;
};
struct RecStop {
  bool operator==(const RecStop&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
using Command = std::variant<RecStart, RecStop, Ping>;

// One command line, already stripped of its line end and surrounding white space. nullopt for
// anything that is not exactly one command object (the caller answers "Unrecognized recorder
// command." and says nothing about why).
std::optional<Command> parse_command(std::string_view line);

// The desktop side's writer: {"cmd":"rec_start","sources":[...],"out_path":"..."},
// {"cmd":"rec_stop"} or {"cmd":"ping"}. No line end.
std::string serialize_recorder_command(const Command& c);

// ["mic","system"] in list order.
Json serialize_sources(const std::vector<Source>& sources);

// ---- Events -----------------------------------------------------------------------------------

struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Started {
  std::string out_path;
  std::vector<Source> sources;
  bool operator==(const Started&) const = default;
};
struct Level {
  float rms = 0;
  float peak = 0;
  bool operator==(const Level&) const = default;
};
struct Warning {
  std::string message;
  bool operator==(const Warning&) const = default;
};
struct SourceLost {
  Source source = Source::mic;
  std::string message;
  bool operator==(const SourceLost&) const = default;
};
struct Stopped {
  std::string out_path;
  uint64_t duration_ms = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint64_t bytes = 0;
  bool operator==(const Stopped&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
using Event = std::variant<Ready, Pong, Started, Level, Warning, SourceLost, Stopped, Error>;

std::string_view event_tag(const Event& e);  // "ready", "pong", ...

// The event as a JSON object: "event" first, then the fields in protocol order. Floats hold the
// shortest decimal that reads back as the same 32-bit value (0.012, not 0.012000000104308128),
// so the desktop program can pass this on to the page as it is.
Json event_to_json(const Event& e);

// The event as one compact line without the line end. Invalid UTF-8 in texts is replaced.
std::string event_line(const Event& e);

// The desktop side's strict reader of one event line (line end already stripped): exactly one
// object, one "event" tag, every field present once with the right type and width.
std::optional<Event> parse_recorder_event(std::string_view line);

// ---- Output -----------------------------------------------------------------------------------

// The recorder's standard output with its one lock: every line is written and flushed whole
// while the lock is held, so lines of the command loop and the session thread never interleave.
class EventOutput {
 public:
  using WriteFn = std::function<void(std::string_view)>;
  // Writes to the file descriptor (1 in the program); write failures are ignored.
  explicit EventOutput(int fd = 1);
  // Writes through `write` (tests collect lines this way).
  explicit EventOutput(WriteFn write);
  EventOutput(const EventOutput&) = delete;
  EventOutput& operator=(const EventOutput&) = delete;

  void emit(const Event& e);

 private:
  std::mutex mutex_;
  WriteFn write_;
};

// Writes one event line; a lost line (closed pipe) is not reported.
inline void emit_event(EventOutput& out, Event e) { out.emit(e); }

}  // namespace qv::rec
