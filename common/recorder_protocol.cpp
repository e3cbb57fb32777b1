/*
 * Reads and writes the recorder's line protocol: one JSON object per line, commands one way and
 * events the other. Both readers first run parse_top_object, which keeps the parsed object and
 * counts how often each top-level key appeared. The field helpers then refuse a field that is
 * missing, repeated or of the wrong type or width, and any refused field makes the whole line
 * nullopt. The writers build a Json object through std::visit and pass it to dump_json.
 * EventOutput adds the newline and writes each finished line while holding its mutex.
 */
#include "common/recorder_protocol.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace qv::rec {
namespace {

// A parsed line: the object itself and how often each of its own keys appeared. Nested objects
// are not counted: members outside the protocol's fields are ignored whatever they hold.
struct TopObject {
  // The whole parsed line; the readers only accept it when it is an object.
  Json value;
  // Top-level key name to how many times it appeared in the text, so a key given twice counts 2
  // and is refused by every field reader.
  std::map<std::string, int, std::less<>> key_counts;

  int count(std::string_view key) const {
    auto it = key_counts.find(key);
    return it == key_counts.end() ? 0 : it->second;
  }
};

// Gives nullopt for text that is not valid JSON and for valid JSON whose top value is not an
// object, such as an array or a number.
std::optional<TopObject> parse_top_object(std::string_view text) {
  // nlohmann would skip a byte-order mark silently; a line that starts with one is no command.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  TopObject out;
  // Depth of open objects and arrays; arrays count too, so keys of an object inside a top-level
  // array sit at level 2 and are not counted.
  int level = 0;
  auto callback = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
    using E = Json::parse_event_t;
    switch (ev) {
      case E::object_start:
        ++level;
        break;
      case E::object_end:
        --level;
        break;
      case E::array_start:
        ++level;
        break;
      case E::array_end:
        --level;
        break;
      case E::key:
        // Only keys directly inside the top object are counted. In {"a":{"a":1}}, "a" counts 1
        // because the inner key is at level 2.
        if (level == 1) ++out.key_counts[parsed.get<std::string>()];
        break;
      default:
        break;
    }
    // Returning true keeps every parsed value, so the callback only counts and never filters.
    return true;
  };
  try {
    // With allow_exceptions and ignore_comments off, a syntax error or a comment throws and the
    // line is refused below.
    out.value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!out.value.is_object()) return std::nullopt;
  return out;
}

std::optional<std::string> string_field(const TopObject& o, const char* key) {
  // Both a missing key (count 0) and a repeated key (count 2 or more) are refused before at() is
  // reached, so at() always finds the key.
  if (o.count(key) != 1) return std::nullopt;
  const Json& v = o.value.at(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<Source> source_value(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  // An unknown name such as "Mic" gives nullopt, because source_from_name is case-sensitive.
  return source_from_name(v.get_ref<const std::string&>());
}

std::optional<std::vector<Source>> sources_field(const TopObject& o, const char* key) {
  if (o.count(key) != 1) return std::nullopt;
  const Json& v = o.value.at(key);
  if (!v.is_array()) return std::nullopt;
  std::vector<Source> out;
  // Reserves room for every item; one unknown source anywhere refuses the whole list, and an empty
  // array gives an empty vector.
  out.reserve(v.size());
  for (const Json& item : v) {
    auto s = source_value(item);
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// A non-negative JSON integer that fits `Int`; fractions, negatives and wider values fail.
template <class Int>
std::optional<Int> unsigned_field(const TopObject& o, const char* key) {
  if (o.count(key) != 1) return std::nullopt;
  const Json& v = o.value.at(key);
  uint64_t n = 0;
  // Checked first because values above the int64 range can only be held as unsigned; the signed
  // branch then only has to reject negatives.
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    n = static_cast<uint64_t>(i);
  } else {
    return std::nullopt;
  }
  // Width check: channels 70000 is above the uint16_t maximum of 65535, so it gives nullopt rather
  // than a wrapped value.
  if (n > std::numeric_limits<Int>::max()) return std::nullopt;
  return static_cast<Int>(n);
}

// Any JSON number, to the nearest 32-bit float.
std::optional<float> float_field(const TopObject& o, const char* key) {
  if (o.count(key) != 1) return std::nullopt;
  const Json& v = o.value.at(key);
  if (!v.is_number()) return std::nullopt;
  // Integers and fractions are both accepted; narrowing to float rounds to the nearest
  // representable value.
  return static_cast<float>(v.get<double>());
}

// The shortest decimal that reads back as the same float, as a double, so the JSON writer prints
// those same digits. Not finite -> null.
Json float_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[64];
  // Shortest round-trip form: 0.012f gives "0.012", which reads back as the double 0.012, and the
  // JSON writer then prints 0.012 again.
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// Joins several lambdas into one visitor so that std::visit can pick the lambda matching the
// alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// Any value other than mic is named "system".
std::string_view source_name(Source s) { return s == Source::mic ? "mic" : "system"; }

std::optional<Source> source_from_name(std::string_view s) {
  if (s == "mic") return Source::mic;
  if (s == "system") return Source::system;
  return std::nullopt;
}

std::optional<Command> parse_command(std::string_view line) {
  auto o = parse_top_object(line);
  if (!o) return std::nullopt;
  auto tag = string_field(*o, "cmd");
  if (!tag) return std::nullopt;
  // Extra top-level fields are ignored, so {"cmd":"ping","x":1} is still a Ping.
  if (*tag == "ping") return Ping{};
  if (*tag == "rec_stop") return RecStop{};
  if (*tag == "rec_start") {
    auto sources = sources_field(*o, "sources");
    auto out_path = string_field(*o, "out_path");
    // rec_start needs both fields, each given exactly once; an empty sources array is accepted.
    if (!sources || !out_path) return std::nullopt;
    return RecStart{std::move(*sources), std::move(*out_path)};
  }
  return std::nullopt;
}

Json serialize_sources(const std::vector<Source>& sources) {
  Json arr = Json::array();
  for (Source s : sources) arr.push_back(std::string(source_name(s)));
  return arr;
}

std::string serialize_recorder_command(const Command& c) {
  // Keys go into a Json object; dump_json decides the order and form they are printed in.
  Json j = Json::object();
  std::visit(Overloaded{
                 [&](const RecStart& r) {
                   j["cmd"] = "rec_start";
                   j["sources"] = serialize_sources(r.sources);
                   j["out_path"] = r.out_path;
                 },
                 [&](const RecStop&) { j["cmd"] = "rec_stop"; },
                 [&](const Ping&) { j["cmd"] = "ping"; },
             },
             c);
  return dump_json(j);
}

std::string_view event_tag(const Event& e) {
  // Indexed by the variant's index, so this list must stay in the same order as the alternatives
  // of Event.
  static constexpr std::string_view tags[] = {"ready",   "pong",        "started", "level",
                                              "warning", "source_lost", "stopped", "error"};
  return tags[e.index()];
}

Json event_to_json(const Event& e) {
  Json j = Json::object();
  // The tag is set before visiting, so every event has "event", including those with no other
  // fields.
  j["event"] = std::string(event_tag(e));
  std::visit(Overloaded{
                 [](const Ready&) {},
                 [](const Pong&) {},
                 [&](const Started& s) {
                   j["out_path"] = s.out_path;
                   j["sources"] = serialize_sources(s.sources);
                 },
                 [&](const Level& l) {
                   j["rms"] = float_json(l.rms);
                   j["peak"] = float_json(l.peak);
                 },
                 [&](const Warning& w) { j["message"] = w.message; },
                 [&](const SourceLost& s) {
                   j["source"] = std::string(source_name(s.source));
                   j["message"] = s.message;
                 },
                 [&](const Stopped& s) {
                   j["out_path"] = s.out_path;
                   // The integer fields are written as JSON numbers at their full width;
                   // parse_recorder_event reads them back with the same width limits.
                   j["duration_ms"] = s.duration_ms;
                   j["sample_rate"] = s.sample_rate;
                   j["channels"] = s.channels;
                   j["bytes"] = s.bytes;
                 },
                 [&](const Error& er) { j["message"] = er.message; },
             },
             e);
  return j;
}

std::string event_line(const Event& e) { return dump_json(event_to_json(e)); }

std::optional<Event> parse_recorder_event(std::string_view line) {
  auto o = parse_top_object(line);
  if (!o) return std::nullopt;
  auto tag = string_field(*o, "event");
  if (!tag) return std::nullopt;
  // Each branch below reads its fields by name; which branch runs is decided only by the tag.
  const std::string& t = *tag;
  if (t == "ready") return Ready{};
  if (t == "pong") return Pong{};
  if (t == "started") {
    auto path = string_field(*o, "out_path");
    auto sources = sources_field(*o, "sources");
    if (!path || !sources) return std::nullopt;
    return Started{std::move(*path), std::move(*sources)};
  }
  if (t == "level") {
    auto rms = float_field(*o, "rms");
    auto peak = float_field(*o, "peak");
    if (!rms || !peak) return std::nullopt;
    return Level{*rms, *peak};
  }
  // Warning and Error share the same single message field and differ only by the tag.
  if (t == "warning" || t == "error") {
    auto msg = string_field(*o, "message");
    if (!msg) return std::nullopt;
    if (t == "warning") return Warning{std::move(*msg)};
    return Error{std::move(*msg)};
  }
  if (t == "source_lost") {
    // Checked here because source_value takes a bare Json, and at() alone would accept a repeated
    // key.
    if (o->count("source") != 1) return std::nullopt;
    auto source = source_value(o->value.at("source"));
    auto msg = string_field(*o, "message");
    if (!source || !msg) return std::nullopt;
    return SourceLost{*source, std::move(*msg)};
  }
  if (t == "stopped") {
    auto path = string_field(*o, "out_path");
    auto duration = unsigned_field<uint64_t>(*o, "duration_ms");
    auto rate = unsigned_field<uint32_t>(*o, "sample_rate");
    auto channels = unsigned_field<uint16_t>(*o, "channels");
    auto bytes = unsigned_field<uint64_t>(*o, "bytes");
    // Every field must be present once and within its width; a single bad one refuses the whole
    // event.
    if (!path || !duration || !rate || !channels || !bytes) return std::nullopt;
    return Stopped{std::move(*path), *duration, *rate, *channels, *bytes};
  }
  return std::nullopt;
}

EventOutput::EventOutput(int fd)
    : write_([fd](std::string_view bytes) {
        while (!bytes.empty()) {
          ssize_t n = ::write(fd, bytes.data(), bytes.size());
          if (n < 0) {
            // A write interrupted by a signal is retried with the same remaining bytes.
            if (errno == EINTR) continue;
            return;  // the reader has gone; the line is lost
          }
          // Drops the bytes already written; for example, 10 of 40 bytes written leaves 30 for the
          // next call.
          bytes.remove_prefix(static_cast<size_t>(n));
        }
      }) {}

EventOutput::EventOutput(WriteFn write) : write_(std::move(write)) {}

void EventOutput::emit(const Event& e) {
  // Build the whole line first: the lock covers one write, and the line reaches the pipe whole.
  std::string line;
  try {
    // A failure while building the line drops the event without writing anything, so no partial
    // line is ever written.
    line = event_line(e);
  } catch (...) {
    return;
  }
  line.push_back('\n');
  // Only the write happens under the lock; concurrent callers each build their own line before
  // taking it.
  std::lock_guard<std::mutex> g(mutex_);
  try {
    // An exception from a custom WriteFn is swallowed, so emit itself never throws.
    write_(line);
  } catch (...) {
  }
}

}  // namespace qv::rec
