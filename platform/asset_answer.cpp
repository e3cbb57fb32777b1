/*
 * Turns a request path and Range header into an AssetAnswer. It resolves the path against the
 * roots, opens the result, and checks through fstat and /proc/self/fd that the descriptor is the
 * checked regular file. It then derives status and headers from the range. send_asset_answer
 * writes the head, then streams the body from that descriptor with pread in kPiece pieces.
 */
#include "platform/asset_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/asset_scope.h"
#include "platform/http_range.h"
#include "platform/mime.h"

namespace qv {

namespace {

// Size of each pread and of the single buffer reused for the whole body.
constexpr std::size_t kPiece = 64 * 1024;

AssetAnswer refusal(AssetRefusal why) {
  AssetAnswer a;
  bool forbidden = why == AssetRefusal::Forbidden;
  a.status = forbidden ? 403 : 404;
  a.text = forbidden ? "Forbidden" : "Not found";
  // Content-Length matches the text exactly, e.g. "Not found" gives 9.
  a.headers = {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(a.text.size())}};
  return a;
}

}  // namespace

AssetAnswer answer_asset(std::string_view encoded, std::string_view range,
                         const std::vector<std::filesystem::path>& roots) {
  auto resolved = resolve_asset(encoded, roots);
  if (!resolved) return refusal(resolved.error());
  // Opened without following a link and without waiting for a FIFO's writer; then the descriptor
  // itself must be the regular file that was checked, so a file swapped meanwhile is not served.
  UniqueFd file(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // Any open failure other than ENOENT, such as ELOOP when O_NOFOLLOW meets a link, is answered
  // 403.
  if (!file) return refusal(errno == ENOENT ? AssetRefusal::NotFound : AssetRefusal::Forbidden);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refusal(AssetRefusal::Forbidden);
  std::error_code ec;
  // The link under /proc/self/fd names what the descriptor really refers to. A file renamed or
  // swapped since resolve_asset shows a different path and is refused as 404, like anything
  // outside.
  auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.get()), ec);
  if (ec || opened != *resolved) return refusal(AssetRefusal::NotFound);

  // The size comes from the open descriptor, not from the earlier resolution.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  RangeAnswer r = parse_range(range, size);
  AssetAnswer a;
  a.headers = {{"Content-Type", mime_for_path(resolved->string())}, {"Accept-Ranges", "bytes"}};
  // A 416 carries no file, so sending it writes the empty text after the head.
  if (r.kind == RangeAnswer::Unsatisfiable) {
    a.status = 416;
    a.headers.emplace_back("Content-Range", content_range(r, size));
    a.headers.emplace_back("Content-Length", "0");
    return a;
  }
  // For example, a partial range starting at 100 gives status 206, offset 100 and length
  // r.length(). Otherwise the answer is 200 for the whole size from offset 0.
  a.status = r.kind == RangeAnswer::Partial ? 206 : 200;
  a.offset = r.kind == RangeAnswer::Partial ? r.first : 0;
  a.length = r.kind == RangeAnswer::Partial ? r.length() : size;
  if (r.kind == RangeAnswer::Partial) a.headers.emplace_back("Content-Range", content_range(r, size));
  a.headers.emplace_back("Content-Length", std::to_string(a.length));
  a.file = std::move(file);
  return a;
}

bool send_asset_answer(int socket, const AssetAnswer& answer, bool head_only, const HttpHeaders& extra,
                       const SendPace& pace) {
  HttpHeaders headers = answer.headers;
  // Extra headers follow the answer's own; duplicates are not removed.
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (!send_http_head(socket, answer.status, headers, pace)) return false;
  // A HEAD answer still carries the full Content-Length.
  if (head_only) return true;
  if (!answer.file) return send_all(socket, answer.text, pace);
  std::string piece(kPiece, '\0');
  // For example, offset 100 and length 150000 read 65536, 65536, then 18928 bytes, at 100, 65636
  // and 131172.
  std::uint64_t at = answer.offset, left = answer.length;
  while (left > 0) {
    // pread takes an explicit offset, so the descriptor's position is never used and the answer
    // can stay const.
    ssize_t n = ::pread(answer.file.get(), piece.data(), std::min<std::uint64_t>(left, kPiece), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A file cut short since its size was read: the page sees a short body and the connection end.
    if (n <= 0) return false;
    if (!send_all(socket, std::string_view(piece.data(), static_cast<std::size_t>(n)), pace)) return false;
    at += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace qv
