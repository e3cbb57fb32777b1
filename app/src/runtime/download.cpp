/*
 * Streams an HTTP body into an unfinished file beside its destination. stream_to_file drives the
 * client's two callbacks: the head decides whether the file is created, and each body piece goes
 * through a ReadGatherer, which cuts fixed-size reads that are written and then reported through
 * on_read. download_file layers hashing, bootstrap progress and its own error texts on top, and
 * renames the file only once the stream has ended cleanly and any expected digest matches.
 */
#include "runtime/download.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/io_error.h"
#include "core/bootstrap_event.h"
#include "core/http_client.h"
#include "runtime/remote_sources.h"
#include "runtime/sha256.h"

namespace qv {

std::filesystem::path unfinished_path(const std::filesystem::path& dest, std::string_view ext) {
  std::string name = dest.filename().string();
  // For a name that starts with its only dot, such as ".cache", dot is 0 and the result is
  // ".partial".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) name += '.';
  else name.resize(dot + 1);
  name += ext;
  return dest.parent_path() / name;
}

std::expected<UniqueFd, std::string> create_download_file(const std::filesystem::path& path) {
  // O_TRUNC drops the bytes of an earlier, broken attempt; O_CLOEXEC keeps the descriptor out of
  // programs started later.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_error_text(errno));
  return fd;
}

Json download_progress_json(std::string_view name, uint32_t pct, bool done) {
  Json j = Json::object();
  j["name"] = std::string(name);
  j["pct"] = pct;
  j["done"] = done;
  return j;
}

void emit_model_download(const AppHandle& app, std::string_view name, uint32_t pct, bool done) {
  // An empty handle means no window to tell, so nothing is emitted.
  if (!app) return;
  try {
    app->emit("model-download", download_progress_json(name, pct, done));
  } catch (...) {
    // A lost progress line never stops the download.
  }
}

bool ReadGatherer::add(std::string_view piece) {
  while (!piece.empty()) {
    // Copies only what fits. With 262144-byte reads, 250000 bytes held and a 16384-byte piece,
    // 12144 bytes complete the read and are passed on, and the other 4240 begin the next one.
    const size_t n = std::min(piece.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, piece.data(), n);
    used_ += n;
    piece.remove_prefix(n);
    if (used_ == buffer_.size()) {
      // Reset before the callback, so a read whose handling failed is never passed on again by
      // finish.
      used_ = 0;
      if (!on_read_(std::string_view(buffer_.data(), buffer_.size()))) return false;
    }
  }
  return true;
}

bool ReadGatherer::finish() {
  if (used_ == 0) return true;
  // Resetting makes a second finish pass nothing.
  const size_t n = std::exchange(used_, 0);
  return on_read_(std::string_view(buffer_.data(), n));
}

std::expected<void, StreamFailure> stream_to_file(const StreamRequest& request) {
  auto client = http_client(request.timeout_secs);
  if (!client) return std::unexpected(StreamFailure{StreamFailure::Client, client.error()});
  client->set_address_check(check_remote_url);
  if (!request.user_agent.empty()) client->set_user_agent(request.user_agent);

  // State shared by reference between the head callback, the gatherer and the checks after the
  // transfer.
  bool answered = false;
  long refused = 0;
  std::optional<uint64_t> total;
  UniqueFd file;
  std::string file_error;  // a failure of our own side: opening or writing the file
  uint64_t received = 0;

  ReadGatherer reads(request.read_size, [&](std::string_view read) {
    // A failed write records the system's text, and the false return stops both add and, through
    // the body callback, the transfer.
    if (auto w = write_all(file.get(), read); !w) {
      file_error = w.error();
      return false;
    }
    received += read.size();
    if (request.on_read) request.on_read(read, received, total);
    return true;
  });

  auto sent = client->get_streamed(
      request.url,
      [&](const HttpHead& head) {
        answered = true;
        // The status is tested before the file is made: a refusal leaves an older one untouched.
        if (head.status < 200 || head.status > 299) {
          refused = head.status;
          return false;
        }
        // A missing or zero length leaves total empty, so progress falls back to the unknown-size
        // report instead of dividing by zero.
        if (head.content_length && *head.content_length > 0) total = head.content_length;
        auto created = create_download_file(request.unfinished);
        if (!created) {
          file_error = created.error();
          return false;
        }
        file = std::move(*created);
        return true;
      },
      [&](long, std::string_view piece) { return reads.add(piece); });

  // answered stays false only when the head callback never ran.
  if (!answered) {
    if (!sent) return std::unexpected(StreamFailure{StreamFailure::NoAnswer, sent.error()});
    // Answered without a head of its own cannot happen; treat it as no answer all the same.
    return std::unexpected(StreamFailure{StreamFailure::NoAnswer, "no answer from " + request.url});
  }
  // The text stays empty; callers build their own from the status.
  if (refused) return std::unexpected(StreamFailure{StreamFailure::Refused, "", refused});
  // Checked before `sent`: when our own callback stopped the transfer, the file's error is the
  // cause to report.
  if (!file_error.empty()) return std::unexpected(StreamFailure{StreamFailure::Failed, file_error});
  if (!sent) {
    // The body broke off: what arrived is kept in the unfinished file, and the break is the error.
    reads.finish();
    return std::unexpected(StreamFailure{StreamFailure::Failed, sent.error()});
  }
  // Writes the final short read; a write failure there fills file_error through the gatherer's
  // callback.
  if (!reads.finish()) return std::unexpected(StreamFailure{StreamFailure::Failed, file_error});
  // A late write error (a full disk) shows up at close; the file must not get its name then.
  if (auto closed = close_checked(std::move(file)); !closed)
    return std::unexpected(StreamFailure{StreamFailure::Failed, closed.error()});
  // The file now stays under its unfinished name; giving it the final name is the caller's step.
  return {};
}

std::expected<void, std::string> download_file(const AppHandle& app, std::string_view phase, const std::string& url,
                                               const std::filesystem::path& dest, std::string_view label,
                                               const std::optional<std::string>& expected_sha256,
                                               unsigned timeout_secs) {
  // The destination folder is made first, so both the unfinished file and the rename target have a
  // folder.
  if (dest.has_parent_path())
    if (auto made = create_folder(dest.parent_path()); !made) return std::unexpected(made.error());

  const std::filesystem::path unfinished = unfinished_path(dest);
  std::optional<Sha256> hash;
  // A malformed expectation matches nothing: fail closed.
  const std::string wanted = expected_sha256 ? parse_sha256_hex(*expected_sha256).value_or("") : "";
  // The hash runs whenever a digest was given, even an unparsable one; rejection comes only after
  // the whole body.
  if (expected_sha256) hash.emplace();
  // -2 differs from every value reported, -1 included, so the first read with a known total always
  // emits.
  int last_percent = -2;
  bool told_unknown = false;

  auto progress = [&](int32_t percent, std::string detail) {
    emit_bootstrap(app, BootstrapProgress{std::string(phase), percent, std::move(detail)});
    // Only the speakers phase also feeds model-download; the unknown-size -1 is clamped to 0
    // there.
    if (phase == "speakers") emit_model_download(app, "speakers", static_cast<uint32_t>(std::max(percent, 0)), false);
  };

  StreamRequest request;
  request.url = url;
  request.unfinished = unfinished;
  request.timeout_secs = timeout_secs;
  request.user_agent = "Quenlivar";
  request.on_read = [&](std::string_view read, uint64_t received, std::optional<uint64_t> total) {
    if (hash) hash->update(read);
    if (total) {
      // min keeps a body longer than announced at 100. For example, 50 MiB of 200 MiB gives 25,
      // and events fire only when the percentage changes, so at most 101 of them.
      const int percent = static_cast<int>(std::min(received, *total) * 100 / *total);
      if (percent == last_percent) return;
      last_percent = percent;
      progress(percent, std::string(label));
    } else if (!told_unknown) {
      told_unknown = true;
      progress(-1, std::string(label) + " \u00b7 " + std::to_string(received / 1048576) + " MB");
    }
  };

  auto streamed = stream_to_file(request);
  if (!streamed) {
    const StreamFailure& f = streamed.error();
    switch (f.kind) {
      case StreamFailure::NoAnswer: return std::unexpected("Download failed: " + f.text);
      case StreamFailure::Refused:
        return std::unexpected("Download was refused (" + http_status_text(f.status) + ") for " + url);
      case StreamFailure::Client:
      case StreamFailure::Failed: return std::unexpected(f.text);
    }
  }

  // Only a mismatch deletes the unfinished file; the earlier failures leave what arrived in it.
  if (hash && (wanted.empty() || hash->hex_digest() != wanted)) {
    std::error_code ec;
    std::filesystem::remove(unfinished, ec);
    return std::unexpected("The download of " + std::string(label) + " did not match its published checksum.");
  }
  std::error_code ec;
  // On POSIX systems rename replaces an existing file at dest in one step.
  std::filesystem::rename(unfinished, dest, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

}  // namespace qv
