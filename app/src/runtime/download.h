#pragma once
// Downloads into the data folder: the body streams into an unfinished file beside the destination,
// which gets its final name only when the body is complete (and, where a SHA-256 is published,
// matches it). No retry, no resumption: the next attempt empties the unfinished file again.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "platform/shell.h"

namespace qv {

inline constexpr unsigned kDownloadTimeoutSecs = 21600;  // each wait, not the whole transfer
inline constexpr size_t kDownloadReadSize = 262144;

// `dest` with the part of its file name after the last dot replaced by `ext`, or "." + ext
// appended when the name has no dot: tools.tar.bz2 -> tools.tar.partial, model -> model.partial.
std::filesystem::path unfinished_path(const std::filesystem::path& dest, std::string_view ext = "partial");

// Creates the file or empties an existing one, for writing (0644). Renaming it while open is fine.
// The error is the operating system's text.
std::expected<UniqueFd, std::string> create_download_file(const std::filesystem::path& path);

// The `model-download` payload {"name", "pct", "done"}, and its emission (a failure is ignored).
Json download_progress_json(std::string_view name, uint32_t pct, bool done);
void emit_model_download(const AppHandle& app, std::string_view name, uint32_t pct, bool done);

// Downloads `url` to `dest` with `bootstrap` events under `phase`; `label` names the file in them.
// With `expected_sha256` (64 hex digits) the file must match it before it gets its final name.
// Texts: "Download failed: {error}" (no answer, or an address or redirect target that
// check_remote_url refuses),
// "Download was refused ({404 Not Found}) for {url}", "The download of {label} did not match its
// published checksum.", or the client's or the system's own text.
std::expected<void, std::string> download_file(const AppHandle& app, std::string_view phase, const std::string& url,
                                               const std::filesystem::path& dest, std::string_view label,
                                               const std::optional<std::string>& expected_sha256 = std::nullopt,
                                               unsigned timeout_secs = kDownloadTimeoutSecs);

// ---- the streaming both downloaders share ----

// Gathers the client's pieces (libcurl hands over at most 16 KiB at a time) into reads of a fixed
// size, as one blocking read of that size would return them, so progress events do not depend on
// how the bytes happened to arrive. One buffer, allocated and zeroed once.
class ReadGatherer {
 public:
  using OnRead = std::function<bool(std::string_view read)>;
  ReadGatherer(size_t read_size, OnRead on_read) : buffer_(read_size), on_read_(std::move(on_read)) {}
  // Passes on every read that fills up; false as soon as on_read fails.
  bool add(std::string_view piece);
  // Passes on what is left, a last shorter read (none when nothing is left).
  bool finish();

 private:
  std::vector<char> buffer_;
  size_t used_ = 0;
  OnRead on_read_;
};

struct StreamRequest {
  std::string url;
  std::filesystem::path unfinished;  // created (emptied) once the answer's status is 2xx
  size_t read_size = kDownloadReadSize;
  unsigned timeout_secs = kDownloadTimeoutSecs;
  std::string user_agent;  // none when empty
  // After each read has been written: the bytes received so far, and the announced length when
  // it is known (exact and above 0).
  std::function<void(std::string_view read, uint64_t received, std::optional<uint64_t> total)> on_read;
};

struct StreamFailure {
  enum Kind {
    Client,    // the client could not be built: its text
    NoAnswer,  // no answer (or a refused address): the client's text
    Refused,   // a status outside 200..299: `status`, nothing written
    Failed,    // after the answer came: the file's or the body's own text; the unfinished file keeps what arrived
  } kind;
  std::string text;
  long status = 0;
};

// GETs `url` into `unfinished` and closes it, checked. A body shorter than announced, or broken,
// is a failure, never the end of the body.
std::expected<void, StreamFailure> stream_to_file(const StreamRequest& request);

}  // namespace qv
