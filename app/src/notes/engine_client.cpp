#include "notes/engine_client.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/json.h"
#include "common/text.h"
#include "core/bootstrap_event.h"
#include "core/http_client.h"
#include "notes/json_lines.h"
#include "notes/notes_events.h"
#include "notes/piece_batcher.h"

namespace qv {
namespace {

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// libcurl would guess "http://" for an address without a scheme; an empty or odd address must
// read as an engine that does not answer instead.
bool has_http_scheme(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// The client of one exchange with the engine at `base`. Errors: the client's text when it cannot be
// built, the engine-down text for an address that is not http(s).
std::expected<HttpClient, std::string> engine_http_client(const std::string& base, unsigned timeout_secs) {
  auto client = http_client(timeout_secs);
  if (client && !has_http_scheme(base)) return std::unexpected(std::string(kEngineDownText));
  return client;
}

// How an exchange went once the engine had answered.
struct Answered {
  long status = 0;
  std::optional<std::string> cut;  // the client's text when the body broke off after the head
};

// One exchange with the engine at its current address. `sink` gets the status and every piece of
// the body as it arrives (false stops the transfer, which is not an error). Errors: the client's
// text when it cannot be built, the engine-down text when nothing came back, or the sink's own
// failure.
std::expected<Answered, std::string> engine_exchange(const EngineAddress& address, unsigned timeout_secs,
                                                     std::string_view path, const Json* body, const ChunkSink& sink,
                                                     std::stop_token stop = {}) {
  const std::string base = address.base_url();
  auto client = engine_http_client(base, timeout_secs);
  if (!client) return std::unexpected(client.error());
  client->set_stop(stop);

  std::optional<long> head;  // the final status, known at the first byte of the body
  std::optional<std::string> sink_failure;
  const ChunkSink guarded = [&](long status, std::string_view piece) {
    if (!head) head = status;
    try {
      return sink(status, piece);
    } catch (const std::exception& e) {  // never through libcurl's C frames
      sink_failure = e.what();
    } catch (...) {
      sink_failure = "the answer could not be handled";
    }
    return false;
  };
  const std::string url = base + std::string(path);
  auto done = body ? client->post_json_streamed(url, *body, guarded) : client->get_streamed(url, guarded);
  if (sink_failure) return std::unexpected(*sink_failure);
  if (done) return Answered{*done, std::nullopt};
  if (!head) return std::unexpected(std::string(kEngineDownText));
  return Answered{*head, done.error()};
}

// GET {base}/api/tags as a small document: at most `max_bytes` of its body, the whole of it within
// `deadline`. Errors: those of engine_http_client, the engine-down text when no head came back in
// time, else the client's text (an answer that broke off or passed its deadline after its head).
std::expected<SmallDocument, std::string> read_tags(const std::string& base, unsigned timeout_secs,
                                                    size_t max_bytes, std::chrono::milliseconds deadline) {
  auto client = engine_http_client(base, timeout_secs);
  if (!client) return std::unexpected(client.error());
  bool answered = false;
  const HeadSink seen = [&](const HttpHead&) { return answered = true; };
  auto doc = client->get_small(base + "/api/tags", max_bytes, deadline, seen);
  if (!doc && !answered) return std::unexpected(std::string(kEngineDownText));
  return doc;
}

template <class J>
uint64_t unsigned_member(const J& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->template get<uint64_t>() : 0;
}

uint32_t pull_percent(uint64_t completed, uint64_t total) {
  if (total == 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t scaled = completed > kMax / 100 ? kMax : completed * 100;
  return static_cast<uint32_t>(scaled / total);  // kept above 100 when the engine says so
}

}  // namespace

std::string download_failed_text(std::string_view name) { return "Couldn't download " + std::string(name) + "."; }

bool engine_answers_at(const std::string& base_url, std::chrono::milliseconds timeout) {
  // The client counts its waits in whole seconds, none shorter than one; the deadline, which is
  // the time-out itself, ends the probe first.
  const auto wait = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(timeout));
  // The status is all that counts: not a byte of the body is read.
  auto answered = read_tags(base_url, static_cast<unsigned>(wait.count()), 0, timeout);
  return answered && is_2xx(answered->status);
}

bool engine_answers(const EngineAddress& address, std::chrono::milliseconds timeout) {
  return engine_answers_at(address.base_url(), timeout);
}

std::vector<EngineModel> parse_engine_models(const Json& answer) {
  std::vector<EngineModel> out;
  if (!answer.is_object()) return out;
  auto models = answer.find("models");
  if (models == answer.end() || !models->is_array()) return out;
  for (const auto& element : *models) {
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string() || !element.contains("size")) continue;
    out.push_back({name->get<std::string>(), unsigned_member(element, "size")});
  }
  return out;
}

std::expected<std::vector<EngineModel>, std::string> list_engine_models(const EngineAddress& address,
                                                                       unsigned timeout_secs,
                                                                       std::chrono::milliseconds deadline) {
  auto answered = read_tags(address.base_url(), timeout_secs, kMaxEngineLineBytes, deadline);
  if (!answered) return std::unexpected(answered.error());
  if (answered->too_large) return std::unexpected(std::string(kEngineLineTooLongText));
  // A refusal is read like any answer: its JSON usually holds no models.
  auto value = parse_strict(answered->body);
  if (!value) return std::unexpected(value.error());
  return parse_engine_models(*value);
}

bool model_name_matches(std::string_view installed, std::string_view wanted) {
  if (!installed.starts_with(wanted)) return false;
  if (installed.size() == wanted.size()) return true;
  const char next = installed[wanted.size()];
  return next == ':' || next == '-';
}

bool notes_model_installed(const EngineAddress& address, std::string_view wanted) {
  auto models = list_engine_models(address);
  if (!models) return false;
  for (const auto& m : *models)
    if (model_name_matches(m.name, wanted)) return true;
  return false;
}

std::expected<std::string, std::string> generate_text(const EngineAddress& address, const std::string& model,
                                                      const std::string& system, const std::string& prompt,
                                                      const PieceCallback& on_piece, const GenerateBounds& bounds) {
  Json options = Json::object();  // built member by member: alphabetical
  options["num_ctx"] = 8192;
  options["temperature"] = 0.2;
  Json request = Json::object();
  request["model"] = model;
  request["options"] = std::move(options);
  request["prompt"] = prompt;
  request["stream"] = true;
  request["system"] = system;

  std::string collected;
  bool notes_too_long = false;
  bool runaway = false;
  size_t received = 0;
  const auto started = bounds.clock->steady_now();
  std::string refusal;
  bool refusal_whole = true;
  JsonLineReader reader([&](const nlohmann::json& line) {
    if (!line.is_object()) return LineAction::GoOn;
    // The piece first: the line that says done may still carry one.
    if (auto piece = line.find("response"); piece != line.end() && piece->is_string()) {
      const auto& text = piece->get_ref<const std::string&>();
      if (collected.size() + text.size() > kMaxNotesBytes) {
        notes_too_long = true;
        return LineAction::Stop;
      }
      if (!text.empty()) {
        if (on_piece) on_piece(text);
        collected += text;
      }
    }
    auto done = line.find("done");
    return done != line.end() && done->is_boolean() && done->get<bool>() ? LineAction::Stop : LineAction::GoOn;
  });
  const ChunkSink on_body = [&](long status, std::string_view piece) {
    if (!is_2xx(status)) {
      // A refusal is one message; a body past the line bound is not read on.
      refusal_whole = refusal.size() + piece.size() <= kMaxEngineLineBytes;
      if (refusal_whole) refusal.append(piece);
      return refusal_whole;
    }
    // Counted whatever the lines hold: a stream of empty pieces is bounded too.
    received += piece.size();
    runaway = received > bounds.max_received_bytes || bounds.clock->steady_now() - started > bounds.max_duration;
    return !runaway && reader.feed(piece);
  };
  auto answered = engine_exchange(address, bounds.timeout_secs, "/api/generate", &request, on_body, bounds.stop);
  if (bounds.stop.stop_requested()) return std::unexpected(std::string(kNotesStoppedText));
  if (!answered) return std::unexpected(answered.error());

  if (!is_2xx(answered->status)) {
    // The body goes out as it came; one that could not be read whole, or is not text, gives the status.
    if (!answered->cut && refusal_whole && !refusal.empty() && is_valid_utf8(refusal))
      return std::unexpected("The local model refused the request: " + refusal);
    return std::unexpected("The local model refused the request (" + http_status_text(answered->status) + ").");
  }
  if (runaway) return std::unexpected(std::string(kEngineRunawayText));
  if (reader.line_too_long()) return std::unexpected(std::string(kEngineLineTooLongText));
  if (notes_too_long) return std::unexpected(std::string(kNotesTooLongText));
  // A stream cut short by the network is not an answer that ended: its notes would be stored as whole.
  if (answered->cut) return std::unexpected(*answered->cut);
  reader.finish();
  if (reader.line_too_long()) return std::unexpected(std::string(kEngineLineTooLongText));
  if (is_blank(collected)) return std::unexpected(std::string(kEmptySummaryText));
  return collected;
}

std::expected<std::string, std::string> generate_streaming(const EngineAddress& address, const std::string& model,
                                                           const std::string& system, const std::string& prompt,
                                                           const AppHandle& app, const std::string& meeting_id,
                                                           const GenerateBounds& bounds) {
  PieceStream stream([&](const std::string& joined) { emit_summary_token(app, meeting_id, joined, false); });
  auto text = generate_text(address, model, system, prompt, [&](const std::string& piece) { stream.add(piece); },
                            bounds);
  stream.finish();
  return text;
}

std::expected<void, std::string> pull_engine_model(const EngineAddress& address, const std::string& name,
                                                   const PullProgress& on_progress, unsigned timeout_secs) {
  Json request = Json::object();  // built member by member: alphabetical
  request["name"] = name;
  request["stream"] = true;

  JsonLineReader reader([&](const nlohmann::json& line) {
    if (!line.is_object()) {
      on_progress(0, false);
      return LineAction::GoOn;
    }
    const uint32_t percent = pull_percent(unsigned_member(line, "completed"), unsigned_member(line, "total"));
    auto status = line.find("status");
    const bool success = status != line.end() && status->is_string() && status->get_ref<const std::string&>() == "success";
    on_progress(percent, success);
    return success ? LineAction::Stop : LineAction::GoOn;
  });
  const ChunkSink on_body = [&](long status, std::string_view piece) {
    return is_2xx(status) && reader.feed(piece);  // a refusal's body is not read
  };
  auto answered = engine_exchange(address, timeout_secs, "/api/pull", &request, on_body);
  if (!answered) return std::unexpected(answered.error());
  if (!is_2xx(answered->status)) return std::unexpected(download_failed_text(name));
  // A break in the stream ends it like its end: the callers check the model afterwards.
  reader.finish();
  if (reader.line_too_long()) return std::unexpected(std::string(kEngineLineTooLongText));
  return {};
}

void emit_notes_progress(const AppHandle& app, const std::string& model, int32_t percent) {
  emit_bootstrap_step(app, "notes", percent, model);
}

}  // namespace qv
