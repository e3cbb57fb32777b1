#pragma once
// The command dispatcher: every page command arrives here, is found by its exact name, gets what
// it needs (application handle, state, arguments in table order) and is answered exactly once.
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_state.h"
#include "common/json.h"
#include "core/meetings.h"
#include "platform/invoke.h"
#include "core/settings.h"

namespace qv {

// The rejection value of an error text: the JSON string holding it.
Json error_to_json_value(std::string text);

// Answers a body that yields a Meeting: the meeting's JSON resolves the call; an error text, or
// a meeting that cannot be serialized (the serializer's message), rejects it.
void respond_meeting(const Responder& responder, std::expected<Meeting, std::string> outcome);

// {"running", "version"} of the local engine at the address; never fails.
Json ai_status(const EngineAddress& address, unsigned timeout_secs = 2);
// Answers {"needsChoice", "summaries"} from settings.json and "recording": the running recording
// (running_recording_json), so a page that starts while one runs opens on it.
void answer_boot_plan(const AppState& state, const Responder& responder);
// The meeting's JSON text, written straight from its row.
std::expected<JsonText, std::string> get_meeting(AppState& state, const std::string& id);

// The one receiver of page commands. True when the name is a command (it has then been answered);
// false for any other name, left unanswered for the shell's "not found".
bool invoke_handler(Request& request);

// The arrival step of page commands (ArrivalStep): a command that transcribes keeps its place in
// the line of turns here, before its own thread starts, so meetings asked for together run in the
// order the page asked for them. The place goes with the request unless its transcription comes
// to use it. Never throws: without a place the command waits at the end of the line.
void on_request_arrival(Request& request) noexcept;

// ---- the command table ----

enum class ArgKind { Text, Bool, TextList, SettingsObject, OptionalText, OptionalBool };
struct ArgRule {
  const char* key;
  ArgKind kind;
};
using ArgValue = std::variant<std::string, bool, std::optional<std::string>, std::vector<std::string>, Settings>;

// What a body gets: the handle and the state when it asked for them, the engine's address, and
// its arguments in table order, all read before it runs.
struct Call {
  const std::string& name;
  AppHandle app;
  AppState* state;
  // The state's, or before the setup step (when no engine start can have moved it) one that
  // reads the environment: the engine commands answer then too.
  const EngineAddress& engine_address;
  std::vector<ArgValue> args;
  Responder responder;
  std::shared_ptr<ArrivalHold> held;  // what its arrival took

  // The place its arrival kept in the line of turns, handed over once; empty when it kept none.
  TranscriptionTurns::Place transcription_place() const;

  const std::string& text(size_t i) const { return std::get<std::string>(args[i]); }
  bool flag(size_t i) const { return std::get<bool>(args[i]); }
  const std::optional<std::string>& optional_text(size_t i) const {
    return std::get<std::optional<std::string>>(args[i]);
  }
  const std::vector<std::string>& texts(size_t i) const { return std::get<std::vector<std::string>>(args[i]); }
  const Settings& settings(size_t i) const { return std::get<Settings>(args[i]); }

  void answer(const std::expected<Json, std::string>& outcome) const;
  void answer(std::expected<JsonText, std::string> outcome) const;
  void answer(const std::expected<void, std::string>& outcome) const;
};

struct CommandEntry {
  const char* name;
  bool needs_app;
  bool needs_state;
  std::vector<ArgRule> args;
  void (*body)(const Call&);
};

// The table, in the order of the program's command list.
const std::vector<CommandEntry>& command_table();

// Reads one argument by the table's rules; the error is the shell's text naming key and command.
std::expected<ArgValue, std::string> read_argument(const InvokeArgs& args, const ArgRule& rule,
                                                   const std::string& command);

}  // namespace qv
