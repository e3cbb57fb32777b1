#pragma once
// The program's side of the local engine's HTTP API: the four exchanges, their bodies, the
// reading of the streamed answers and the texts the user sees when an exchange fails. Every
// exchange builds its own client against the address's base as it is at that moment, sends no
// user agent, and holds no lock while it runs: several may run at once on different threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "core/engine_address.h"
#include "platform/shell.h"

namespace qv {

inline constexpr const char* kEngineDownText =
    "Quenlivar's local engine is not running. Close the app and open it again so it can start its own engine.";
inline constexpr const char* kEmptySummaryText = "The local model returned an empty summary.";
// Real answers stay far below these bounds; past them an engine is running away.
inline constexpr const char* kEngineLineTooLongText = "The local engine sent a line longer than 1 MB.";
inline constexpr const char* kNotesTooLongText = "The local model wrote more than 4 MB of notes.";
inline constexpr size_t kMaxNotesBytes = size_t{4} << 20;
// An answer that keeps coming without ending: pieces, empty or not, past either bound below.
inline constexpr const char* kEngineRunawayText =
    "The local model kept writing without finishing, so it was stopped. Try again.";
// Every line of an answer carries some 120 bytes of the engine's own besides its piece, and the
// last one the token ids of the exchange: a whole 8192-token context comes to under 2 MB.
// What a request answers when it was asked to stop: its meeting is gone, so nobody reads it.
inline constexpr const char* kNotesStoppedText = "The notes were stopped because their meeting was deleted.";
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;
// A 7B model on a slow two-core computer reads a 24000-character part (some 6000 tokens) in under
// 20 minutes and writes long notes (2000 tokens at one a second) in under 35: under an hour, and
// under two when the engine serves another meeting's request first.
inline constexpr std::chrono::milliseconds kMaxGenerateDuration = std::chrono::hours(3);

// The probe reads the head and nothing more, so its time-out bounds the whole of it: a program on
// the engine's port that sends its head a byte at a time cannot hold the caller past it.
inline constexpr std::chrono::milliseconds kEngineAnswersTimeout = std::chrono::seconds(3);
// Time-outs in seconds, each bounding one wait (the head, then every read of the body).
inline constexpr unsigned kListModelsTimeoutSecs = 4;
// Deadline of a whole listing: each wait alone would let a program on the engine's port that
// sends a byte now and then hold the caller for ever. A listing is a few KB from this computer
// and, even at its 1 MB bound, comes in moments once its head is there: 30 s are its 4 s head
// wait several times over, and still let the preparation or the Settings view go on within half
// a minute.
inline constexpr std::chrono::milliseconds kListModelsDeadline = std::chrono::seconds(30);
inline constexpr unsigned kGenerateTimeoutSecs = 1200;
inline constexpr unsigned kPullTimeoutSecs = 21600;

// One model the engine lists.
struct EngineModel {
  std::string name;   // may be empty
  uint64_t size = 0;  // bytes; 0 when the engine gave no usable number

  bool operator==(const EngineModel&) const = default;
};

// "Couldn't download {name}."
std::string download_failed_text(std::string_view name);

// The probe of an engine: true when GET {base_url}/api/tags answers with a 2xx status, its head
// whole within `timeout`; not a byte of the body is read. Also the probe of an engine at another
// address than the program's own.
bool engine_answers_at(const std::string& base_url, std::chrono::milliseconds timeout = kEngineAnswersTimeout);
// engine_answers_at the address's base as it is at this moment.
bool engine_answers(const EngineAddress& address, std::chrono::milliseconds timeout = kEngineAnswersTimeout);

// The `models` array of a /api/tags answer in its order: an element that is not an object, has no
// text `name` or no `size` at all is left out; a `size` that is not a non-negative 64-bit integer
// reads as 0. Anything but an object with a `models` array gives no models.
std::vector<EngineModel> parse_engine_models(const Json& answer);

// GET /api/tags; the status is not examined. Errors: the engine-down text (also for a head not
// whole within `deadline`), the client's text for an answer that breaks off or is not whole within
// `deadline` (deadline_passed_text), the decoding text, the line text for an answer longer than 1 MB.
std::expected<std::vector<EngineModel>, std::string> list_engine_models(
    const EngineAddress& address, unsigned timeout_secs = kListModelsTimeoutSecs,
    std::chrono::milliseconds deadline = kListModelsDeadline);

// Exact, case included: equal, or `installed` is `wanted` followed by ":" or "-".
bool model_name_matches(std::string_view installed, std::string_view wanted);

// Whether the engine lists a model matching `wanted`; false when the listing fails.
bool notes_model_installed(const EngineAddress& address, std::string_view wanted);

// Gets each generated piece as soon as its line has arrived.
using PieceCallback = std::function<void(const std::string& piece)>;

// Where a generation gives up. The time-out bounds each wait (the head, then every read); the
// other two bound the whole answer, looked at as each piece of the body arrives.
struct GenerateBounds {
  unsigned timeout_secs = kGenerateTimeoutSecs;
  size_t max_received_bytes = kMaxAnswerBytes;                   // the body as it comes, lines and all
  std::chrono::milliseconds max_duration = kMaxGenerateDuration;  // from the sending of the request
  Clock* clock = &real_clock();
  // Requested when the meeting is deleted: the request ends at once, answering kNotesStoppedText.
  std::stop_token stop;
};

// POST /api/generate, streamed. The answer is the text as received, untrimmed. Errors: the
// client's text, the engine-down text, a refusal text (a refusal's body over 1 MB is told by its
// status), the empty-summary text, the client's text when the answer breaks off (a cut answer is
// never passed off as a whole one), kEngineLineTooLongText for a line over 1 MB,
// kNotesTooLongText once the text grows past kMaxNotesBytes, or kEngineRunawayText past the
// bounds of the whole answer.
std::expected<std::string, std::string> generate_text(const EngineAddress& address, const std::string& model,
                                                      const std::string& system, const std::string& prompt,
                                                      const PieceCallback& on_piece = {},
                                                      const GenerateBounds& bounds = {});

// generate_text emitting `summary-token` {"done": false, "meetingId", "token"} with the pieces,
// joined into at most one event per kPieceEventInterval (every character, in order, all sent
// before it returns). No closing event: the notes send it once they are stored.
std::expected<std::string, std::string> generate_streaming(const EngineAddress& address, const std::string& model,
                                                           const std::string& system, const std::string& prompt,
                                                           const AppHandle& app, const std::string& meeting_id,
                                                           const GenerateBounds& bounds = {});

// Gets the percent of each line (above 100 when the engine reports so) and whether it said "success".
using PullProgress = std::function<void(uint32_t percent, bool success)>;

// POST /api/pull, streamed until a "success" line or the end of the answer. An answer that ends
// without "success" is not an error here: callers that care ask the engine afterwards. Errors: the
// client's text, the engine-down text, "Couldn't download {name}." for a refusal,
// kEngineLineTooLongText for a line over 1 MB.
std::expected<void, std::string> pull_engine_model(const EngineAddress& address, const std::string& name,
                                                   const PullProgress& on_progress,
                                                   unsigned timeout_secs = kPullTimeoutSecs);

// `bootstrap` {"notes", percent, model}: the progress of the notes model's pull.
void emit_notes_progress(const AppHandle& app, const std::string& model, int32_t percent);

}  // namespace qv
