/*
 * Maps the two Whisper model names to their file names and downloads one into the data folder's
 * models directory. A download first takes that model's lock and checks the file's size. A model
 * already present, or finished by a caller it waited for, is then only reported as done. Otherwise
 * one GET streams into the model's unfinished file with progress on each read, and only a complete
 * stream is renamed onto the model's name.
 */
#include "runtime/whisper_model_download.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "common/files.h"
#include "common/io_error.h"
#include "core/data_layout.h"
#include "runtime/download.h"

namespace qv {
namespace {

struct ModelFile {
  const char* name;
  const char* file;
};
// The order here fixes which lock in RuntimeLocks::whisper_models belongs to which model.
constexpr ModelFile kModels[] = {{"small", "ggml-small.bin"}, {"base", "ggml-base.bin"}};

// Two downloads of one model would write one unfinished file at the same time: one lock each.
static_assert(std::size(kModels) == std::tuple_size_v<decltype(RuntimeLocks::whisper_models)>);

std::optional<size_t> model_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kModels); ++i)
    if (name == kModels[i].name) return i;
  return std::nullopt;
}

uint32_t model_percent(uint64_t received, std::optional<uint64_t> total) {
  // An unknown total reports 0 percent.
  if (!total) return 0;
  // Multiplying first keeps precision, and a count too large to multiply saturates instead of
  // wrapping. For 32768 of 65536 bytes: 3276800 / 65536 = 50.
  const uint64_t scaled =
      received > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max() : received * 100;
  return static_cast<uint32_t>(scaled / *total);  // cut to 32 bits, as the page's payload is
}

// One GET into the model's unfinished file, a `model-download` event per read, then the model's
// name for the complete file.
std::expected<void, std::string> stream_model(const AppHandle& app, const std::string& name,
                                              const std::filesystem::path& model, const std::string& url,
                                              unsigned timeout_secs) {
  if (auto made = create_folder(model.parent_path()); !made) return std::unexpected(made.error());
  StreamRequest request;
  request.url = url;
  request.unfinished = unfinished_path(model);
  request.read_size = kWhisperDownloadReadSize;
  request.timeout_secs = timeout_secs;
  // The callback captures by reference; it runs only inside stream_to_file below, while those
  // locals still exist.
  request.on_read = [&](std::string_view, uint64_t received, std::optional<uint64_t> total) {
    emit_model_download(app, name, model_percent(received, total), false);
  };
  if (auto streamed = stream_to_file(request); !streamed) {
    const StreamFailure& f = streamed.error();
    switch (f.kind) {
      // A request with no answer and a refusal get fixed texts; other failures pass on the
      // streamer's own text.
      case StreamFailure::NoAnswer: return std::unexpected(whisper_download_error(f.text));
      case StreamFailure::Refused: return std::unexpected("The Whisper model download was refused.");
      case StreamFailure::Client:
      case StreamFailure::Failed: return std::unexpected(f.text);
    }
  }
  std::error_code ec;
  // The rename is the only step that puts data under the model's name, so an interrupted download
  // never looks like a model.
  std::filesystem::rename(request.unfinished, model, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

}  // namespace

std::string whisper_download_error(std::string_view) { return "Couldn't download the Whisper model."; }

std::optional<std::string> whisper_model_file(std::string_view name) {
  if (auto i = model_index(name)) return kModels[*i].file;
  return std::nullopt;
}

std::expected<void, std::string> fetch_whisper_model_once(RuntimeLocks& locks, std::string_view name,
                                                          const std::filesystem::path& model,
                                                          const std::function<void()>& in_place,
                                                          const ModelFetch& fetch) {
  // A name not in the table takes the first model's lock.
  std::lock_guard<std::mutex> one_at_a_time(locks.whisper_models[model_index(name).value_or(0)]);
  if (is_file_larger_than(model, kWhisperModelKeepAbove)) {
    in_place();
    return {};
  }
  return fetch();
}

std::expected<void, std::string> download_whisper_model(const AppHandle& app, const std::filesystem::path& data_dir,
                                                        const std::string& name, const RemoteSources& sources,
                                                        unsigned timeout_secs, RuntimeLocks* given) {
  auto file = whisper_model_file(name);
  if (!file) return std::unexpected("Choose the small or base Whisper model.");
  RuntimeLocks* locks = given_or_state(given, app, &AppState::runtime);
  if (!locks) return std::unexpected(not_set_up_text("download the Whisper model"));
  const std::filesystem::path model = models_dir(data_dir) / *file;
  // Completion is emitted both when the model was already there and after a fresh download, so the
  // page sees done either way.
  auto done = [&] { emit_model_download(app, name, 100, true); };
  return fetch_whisper_model_once(*locks, name, model, done, [&]() -> std::expected<void, std::string> {
    if (auto fetched = stream_model(app, name, model, whisper_model_url(sources, *file), timeout_secs); !fetched)
      return fetched;
    done();
    return {};
  });
}

}  // namespace qv
