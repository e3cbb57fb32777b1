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
constexpr ModelFile kModels[] = {{"small", "ggml-small.bin"}, {"base", "ggml-base.bin"}};

// Two downloads of one model would write one unfinished file at the same time: one lock each.
static_assert(std::size(kModels) == std::tuple_size_v<decltype(RuntimeLocks::whisper_models)>);

uint32_t model_percent(uint64_t received, std::optional<uint64_t> total) {
  if (!total) return 0;
  const uint64_t scaled =
      received > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max() : received * 100;
  return static_cast<uint32_t>(scaled / *total);  // cut to 32 bits, as the page's payload is
}

}  // namespace

std::string whisper_download_error(std::string_view) { return "Couldn't download the Whisper model."; }

std::expected<void, std::string> download_whisper_model(const AppHandle& app, const std::filesystem::path& data_dir,
                                                        const std::string& name, const RemoteSources& sources,
                                                        unsigned timeout_secs, RuntimeLocks* given) {
  size_t index = std::size(kModels);
  for (size_t i = 0; i < std::size(kModels); ++i)
    if (name == kModels[i].name) index = i;
  if (index == std::size(kModels)) return std::unexpected("Choose the small or base Whisper model.");
  RuntimeLocks* locks = given_or_state(given, app, &AppState::runtime);
  if (!locks) return std::unexpected(not_set_up_text("download the Whisper model"));
  std::lock_guard<std::mutex> one_at_a_time(locks->whisper_models[index]);

  const std::filesystem::path models = models_dir(data_dir);
  if (auto made = create_folder(models); !made) return std::unexpected(made.error());
  const std::filesystem::path model = models / kModels[index].file;

  StreamRequest request;
  request.url = whisper_model_url(sources, kModels[index].file);
  request.unfinished = unfinished_path(model, "part");
  request.read_size = kWhisperDownloadReadSize;
  request.timeout_secs = timeout_secs;
  request.on_read = [&](std::string_view, uint64_t received, std::optional<uint64_t> total) {
    emit_model_download(app, name, model_percent(received, total), false);
  };
  auto streamed = stream_to_file(request);
  if (!streamed) {
    const StreamFailure& f = streamed.error();
    switch (f.kind) {
      case StreamFailure::NoAnswer: return std::unexpected(whisper_download_error(f.text));
      case StreamFailure::Refused: return std::unexpected("The Whisper model download was refused.");
      case StreamFailure::Client:
      case StreamFailure::Failed: return std::unexpected(f.text);
    }
  }
  std::error_code ec;
  std::filesystem::rename(request.unfinished, model, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  emit_model_download(app, name, 100, true);
  return {};
}

}  // namespace qv
