/*
 * Dispatches the page's commands: invoke_handler finds the name in the static command table,
 * checks for the application handle and state the entry asks for, and reads each argument by its
 * rule into a Call. It then runs the body, turning any exception or missing answer into a
 * rejection. on_request_arrival runs earlier, and for the two transcribing commands it attaches a
 * kept place in the transcription line to the request, which Call::transcription_place later hands
 * to the body. The remaining helpers map expected outcomes onto resolve or reject, and build the
 * status answers for ai_status and boot_plan.
 */
#include "commands/commands.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string_view>

#include "core/export.h"
#include "core/meeting_json.h"
#include "commands/folder_commands.h"
#include "commands/processing_commands.h"
#include "core/http_client.h"
#include "import/import_audio.h"
#include "notes/model_commands.h"
#include "recorder_host/recorder_host.h"
#include "runtime/local_runtime.h"
#include "runtime/model_inventory.h"
#include "runtime/speaker_tools.h"
#include "runtime/whisper_model_download.h"

namespace qv {

// Every rejection carries a bare JSON string, not an object, so the page receives the error text
// itself.
Json error_to_json_value(std::string text) { return Json(std::move(text)); }

void respond_meeting(const Responder& responder, std::expected<Meeting, std::string> outcome) {
  if (!outcome) {
    responder.reject(error_to_json_value(std::move(outcome.error())));
    return;
  }
  // Bytes that are not UTF-8 (a recording in a folder named in another encoding) are written as
  // U+FFFD: the meeting is answered, never refused for its text.
  JsonText text;
  write_meeting_json(text, *outcome);
  responder.resolve(std::move(text));
}

// A version answer is a few dozen bytes; whatever streams on that port is read no further.
constexpr size_t kMaxVersionAnswerBytes = 64 * 1024;

Json ai_status(const EngineAddress& address, unsigned timeout_secs) {
  // Every failure path below answers running false with an empty version; only a 2xx status gives
  // running true.
  auto status = [](bool running, std::string version) {
    Json j = Json::object();
    j["running"] = running;
    j["version"] = std::move(version);
    return j;
  };
  // A client that cannot be built counts as an engine that is not running.
  auto client = http_client(timeout_secs);
  if (!client) return status(false, "");
  // The engine has answered once its head has come: a body that then breaks off, runs past the
  // bound or trickles past the deadline only costs the version. The whole exchange keeps to the
  // client's time-out, so any program on that port answers this within it.
  long answered = 0;
  // The head callback stores the status as soon as the head arrives, so it survives a later
  // failure of the body read.
  auto got = client->get_small(address.base_url() + "/api/version", kMaxVersionAnswerBytes,
                               std::chrono::seconds(timeout_secs), [&](const HttpHead& head) {
                                 answered = head.status;
                                 return true;
                               });
  // A body over kMaxVersionAnswerBytes is dropped: the engine still counts as running, but its
  // version is empty.
  const std::string text = got && !got->too_large ? std::move(got->body) : std::string();
  // If the whole read failed, this falls back to the head's status, which stays 0 when no head
  // came. Example: head 200, then the connection drops, gives running true with version ""; no
  // head at all gives 0, which is not running.
  long code = got ? got->status : answered;
  if (code < 200 || code > 299) return status(false, "");
  std::string version;
  try {
    // Only a string "version" inside a JSON object is taken, so {"version": 3} also answers an
    // empty version.
    auto body = Json::parse(text);
    if (body.is_object())
      if (auto v = body.find("version"); v != body.end() && v->is_string()) version = v->get<std::string>();
  } catch (const std::exception&) {
    // Not JSON (or cut short): the engine still answered.
  }
  return status(true, std::move(version));
}

void answer_boot_plan(const AppState& state, const Responder& responder) {
  Settings s = load_settings(state.data_dir);
  Json j = Json::object();
  // Example: a settings.json that never chose summaries gives needsChoice true and summaries
  // false; a chosen false gives needsChoice false and summaries false.
  j["needsChoice"] = !s.summaries.has_value();
  j["summaries"] = s.summaries.value_or(false);
  // Queued under the current recording's lock: the page hears of every later change by its event.
  state.current_recording->answer([&](const std::optional<RunningRecording>& recording) {
    // The answer is resolved inside the callback, so the recording it reports is the one held at
    // that moment.
    j["recording"] = running_recording_json(recording);
    responder.resolve(j);
  });
}

std::expected<JsonText, std::string> get_meeting(AppState& state, const std::string& id) {
  // Answers the library's stored JSON text directly, without building a Meeting first.
  return state.library.read_json(id);
}

namespace {

// The commands that wait for a turn at whisper-cli, and what their arrival keeps.
constexpr std::string_view kTranscribingCommands[] = {"start_processing", "transcribe_file"};

// Wraps a Place so it can travel in Request::held as an ArrivalHold; a place never taken out is
// given up when the last holder of the pointer lets go.
struct KeptPlace final : ArrivalHold {
  explicit KeptPlace(TranscriptionTurns::Place p) : place(std::move(p)) {}
  TranscriptionTurns::Place place;
};

}  // namespace

void on_request_arrival(Request& request) noexcept {
  try {
    // Any other command name leaves request.held untouched.
    if (std::find(std::begin(kTranscribingCommands), std::end(kTranscribingCommands), request.name) ==
        std::end(kTranscribingCommands))
      return;
    // Before the setup step there is no state and so no place; invoke_handler then refuses these
    // commands anyway, since both need the state.
    AppState* state = request.app ? request.app->state() : nullptr;
    if (state) request.held = std::make_shared<KeptPlace>(state->transcription_turns.keep_place());
  } catch (...) {
    // Out of memory: the command runs all the same, at the end of the line.
  }
}

TranscriptionTurns::Place Call::transcription_place() const {
  // Any other kind of hold, or none, yields an empty Place. Moving out empties the kept place, so
  // only the first call gets it, even though the method is const: the const covers the pointer,
  // not the pointee.
  auto* kept = dynamic_cast<KeptPlace*>(held.get());
  return kept ? std::move(kept->place) : TranscriptionTurns::Place();
}

void Call::answer(const std::expected<Json, std::string>& outcome) const {
  if (outcome) responder.resolve(*outcome);
  else responder.reject(error_to_json_value(outcome.error()));
}

void Call::answer(std::expected<JsonText, std::string> outcome) const {
  if (outcome) responder.resolve(std::move(*outcome));
  else responder.reject(error_to_json_value(outcome.error()));
}

void Call::answer(const std::expected<void, std::string>& outcome) const {
  // A command with no result resolves with JSON null.
  if (outcome) responder.resolve(nullptr);
  else responder.reject(error_to_json_value(outcome.error()));
}

namespace {

std::expected<Json, std::string> settings_json(std::expected<Settings, std::string> s) {
  if (!s) return std::unexpected(s.error());
  return settings_to_json(*s);
}

std::expected<Json, std::string> text_json(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(text.error());
  return Json(std::move(*text));
}

// Named flags for the needs_app and needs_state columns of the table below.
constexpr bool kApp = true, kNoApp = false, kState = true, kNoState = false;

}  // namespace

// One line per command. Bodies of later work join here when they exist.
const std::vector<CommandEntry>& command_table() {
  // Built once on first use; a function-local static is initialized only once, even when several
  // threads call this at the same time. The four engine commands marked kNoState read only
  // c.engine_address, so they also work before setup.
  static const std::vector<CommandEntry> table = {
      {"ai_status", kNoApp, kNoState, {}, [](const Call& c) { c.responder.resolve(ai_status(c.engine_address)); }},
      {"boot_plan", kNoApp, kState, {}, [](const Call& c) { answer_boot_plan(*c.state, c.responder); }},
      {"prepare_local_runtime", kApp, kState, {{"summaries", ArgKind::Bool}, {"locale", ArgKind::OptionalText}},
       [](const Call& c) { c.answer(prepare_local_runtime(c.app, c.state->data_dir, c.flag(0), c.optional_text(1))); }},
      {"get_meeting", kNoApp, kState, {{"meetingId", ArgKind::Text}},
       [](const Call& c) { c.answer(get_meeting(*c.state, c.text(0))); }},
      {"import_audio", kNoApp, kState, {{"path", ArgKind::Text}},
       [](const Call& c) { respond_meeting(c.responder, import_audio(*c.state, c.text(0))); }},
      {"get_settings", kNoApp, kState, {},
       [](const Call& c) { c.responder.resolve(settings_to_json(get_settings(c.state->data_dir))); }},
      {"set_settings", kNoApp, kState, {{"settings", ArgKind::SettingsObject}},
       [](const Call& c) { c.answer(settings_json(set_settings(c.state->settings, c.settings(0)))); }},
      {"recorder_stop", kNoApp, kState, {},
       [](const Call& c) { respond_meeting(c.responder, recorder_stop(*c.state)); }},
      {"list_meetings", kNoApp, kState, {{"query", ArgKind::OptionalText}},
       [](const Call& c) { c.answer(c.state->library.list_json(c.optional_text(0))); }},
      {"recorder_start", kNoApp, kState, {{"sources", ArgKind::TextList}},
       [](const Call& c) { c.answer(text_json(recorder_start(*c.state, c.texts(0)))); }},
      {"delete_meeting", kNoApp, kState, {{"meetingId", ArgKind::Text}},
       [](const Call& c) { c.answer(delete_meeting_and_stop(*c.state, c.text(0))); }},
      {"export_meeting", kNoApp, kState, {{"meetingId", ArgKind::Text}, {"format", ArgKind::Text}},
       [](const Call& c) { c.answer(export_meeting(c.state->library, c.text(0), c.text(1))); }},
      {"model_inventory", kNoApp, kState, {},
       [](const Call& c) { c.responder.resolve(model_inventory_json(model_inventory(c.state->data_dir))); }},
      {"download_whisper_model", kApp, kState, {{"name", ArgKind::Text}},
       [](const Call& c) { c.answer(download_whisper_model(c.app, c.state->data_dir, c.text(0), remote_sources())); }},
      {"ensure_speakers", kApp, kState, {}, [](const Call& c) { c.answer(ensure_speakers(c.app, c.state->data_dir)); }},
      {"open_logs_folder", kApp, kState, {},
       [](const Call& c) { c.answer(open_logs_folder(*c.app, *c.state)); }},
      {"open_recordings_folder", kApp, kState, {},
       [](const Call& c) { c.answer(open_recordings_folder(*c.app, *c.state)); }},
      {"transcribe_file", kApp, kState, {{"meetingId", ArgKind::Text}},
       [](const Call& c) {
         // c.transcription_place() hands the arrival's place over to the transcription, or an
         // empty place when the arrival kept none.
         respond_meeting(c.responder, transcribe_file(c.app, *c.state, c.text(0), c.transcription_place()));
       }},
      {"start_processing", kApp, kState, {{"meetingId", ArgKind::Text}, {"force", ArgKind::OptionalBool}},
       [](const Call& c) {
         // The empty spawner makes start_processing use spawn_processing_thread. An absent or null
         // "force" arrives here as false.
         respond_meeting(c.responder,
                         start_processing(c.app, *c.state, c.text(0), c.flag(1), {}, c.transcription_place()));
       }},
      {"summarize_meeting", kApp, kState, {{"meetingId", ArgKind::Text}},
       [](const Call& c) { respond_meeting(c.responder, summarize_meeting(c.app, *c.state, c.text(0))); }},
      {"ai_list_models", kNoApp, kNoState, {}, [](const Call& c) { c.answer(ai_list_models(c.engine_address)); }},
      {"ai_ensure_model", kApp, kNoState, {{"name", ArgKind::Text}},
       [](const Call& c) { c.answer(ai_ensure_model(c.app, c.engine_address, c.text(0))); }},
      {"ai_generate", kApp, kNoState,
       {{"model", ArgKind::Text}, {"prompt", ArgKind::Text}, {"system", ArgKind::OptionalText}},
       [](const Call& c) {
         c.answer(text_json(ai_generate(c.app, c.engine_address, c.text(0), c.text(1), c.optional_text(2))));
       }},
  };
  return table;
}

std::expected<ArgValue, std::string> read_argument(const InvokeArgs& args, const ArgRule& rule,
                                                   const std::string& command) {
  // Example error: "invalid argument meetingId of command get_meeting: missing".
  const std::string where = "argument " + std::string(rule.key) + " of command " + command;
  auto refuse = [&](const std::string& why) -> std::expected<ArgValue, std::string> {
    return std::unexpected("invalid " + where + ": " + why);
  };
  // A raw payload is refused for every kind, optional ones included.
  if (std::holds_alternative<RawPayload>(args)) return refuse("the command needs JSON arguments");
  const Json& json = std::get<Json>(args);
  const Json* value = nullptr;
  // When the arguments are not a JSON object, every key counts as absent, so only the optional
  // kinds can pass.
  if (json.is_object())
    if (auto it = json.find(rule.key); it != json.end()) value = &*it;
  // An explicit null is treated exactly like a missing key.
  const bool absent = value == nullptr || value->is_null();

  switch (rule.kind) {
    case ArgKind::Text:
      if (absent) return refuse("missing");
      if (!value->is_string()) return refuse("expected a text");
      return ArgValue(value->get<std::string>());
    case ArgKind::Bool:
      if (absent) return refuse("missing");
      if (!value->is_boolean()) return refuse("expected true or false");
      return ArgValue(value->get<bool>());
    case ArgKind::TextList: {
      if (absent) return refuse("missing");
      if (!value->is_array()) return refuse("expected a list of texts");
      std::vector<std::string> out;
      for (const auto& item : *value) {
        // A single non-text item refuses the whole list; an empty list is accepted.
        if (!item.is_string()) return refuse("expected a list of texts");
        out.push_back(item.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgKind::SettingsObject: {
      if (absent) return refuse("missing");
      auto s = settings_from_json(*value);
      // The settings parser's own text follows the "invalid argument ..." prefix.
      if (!s) return refuse(s.error());
      return ArgValue(std::move(*s));
    }
    case ArgKind::OptionalText:
      if (absent) return ArgValue(std::optional<std::string>());
      if (!value->is_string()) return refuse("expected a text or null");
      return ArgValue(std::optional<std::string>(value->get<std::string>()));
    case ArgKind::OptionalBool:
      // An absent OptionalBool becomes a plain bool false, so bodies read it with flag() like a
      // Bool.
      if (absent) return ArgValue(false);
      if (!value->is_boolean()) return refuse("expected true, false or null");
      return ArgValue(value->get<bool>());
  }
  // Reached only for an ArgKind value outside the enumerators handled above.
  return refuse("unknown kind");
}

bool invoke_handler(Request& request) {
  const CommandEntry* entry = nullptr;
  // Linear search by exact name; the first matching entry wins.
  for (const auto& c : command_table())
    if (request.name == c.name) {
      entry = &c;
      break;
    }
  // Unknown names are left unanswered so the shell can report them as not found.
  if (!entry) return false;

  const Responder& responder = request.responder;
  try {
    // The handle is checked before the state, so a request without a handle is refused for that
    // reason first.
    if (entry->needs_app && !request.app) {
      responder.reject(error_to_json_value("command " + request.name + " has no application handle"));
      return true;
    }
    AppState* state = nullptr;
    if (entry->needs_state) {
      state = request.app ? request.app->state() : nullptr;
      if (!state) {
        responder.reject(
            error_to_json_value("command " + request.name + " needs the program's state, which is not ready yet"));
        return true;
      }
    }
    // The state is looked up even for entries that do not need it, so engine commands use the
    // state's engine_address once setup has run.
    AppState* ready = request.app ? request.app->state() : nullptr;
    const EngineAddress before_setup;
    // before_setup lives on this frame and the Call only references it; that is valid because the
    // body runs before this function returns. The handle is passed only to entries that asked for
    // it.
    Call call{request.name, entry->needs_app ? request.app : nullptr, state,
              ready ? ready->engine_address : before_setup, {}, responder, request.held};
    // Arguments are read in table order, and the first that fails rejects the call before the body
    // runs.
    for (const auto& arg : entry->args) {
      auto value = read_argument(request.args, arg, request.name);
      if (!value) {
        responder.reject(error_to_json_value(value.error()));
        return true;
      }
      call.args.push_back(std::move(*value));
    }
    entry->body(call);
  } catch (const std::exception& e) {
    // Exceptions from argument reading or from the body become a rejection carrying their what()
    // text.
    responder.reject(error_to_json_value(e.what()));
  } catch (...) {
    responder.reject(error_to_json_value("command " + request.name + " failed"));
  }
  // Catches a body that returned without resolving or rejecting, so the page's call never waits
  // forever.
  if (!responder.answered()) responder.reject(error_to_json_value("command " + request.name + " gave no answer"));
  return true;
}

}  // namespace qv
