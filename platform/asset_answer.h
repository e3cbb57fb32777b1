#pragma once
// The one answer to a request for a file of the asset scope, shared by the window's media route
// and the loopback test front: the scope's rule (asset_scope.h), the byte range (http_range.h), and
// the file opened so that what is sent is what was checked. The body is never held in memory: it
// is streamed from the open file in small pieces, so a 3-hour recording costs no more than a
// short one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "platform/http_wire.h"

namespace qv {

struct AssetAnswer {
  int status = 404;          // 200, 206, 403, 404 or 416
  HttpHeaders headers;       // Content-Type, Content-Length, and for files Accept-Ranges / Content-Range
  std::string text;          // the body of a refusal
  UniqueFd file;             // the file to send from, for 200 and 206
  std::uint64_t offset = 0;  // its bytes to send
  std::uint64_t length = 0;
};

// `encoded` is the percent-encoded absolute path (a query or fragment is ignored), `range` the
// request's Range header ("" for none). A missing file, and anything outside the roots (a link
// leading out included), gives 404 alike, so an answer never tells what lies outside; a folder or
// a FIFO inside gives 403; a range past the end 416.
AssetAnswer answer_asset(std::string_view encoded, std::string_view range,
                         const std::vector<std::filesystem::path>& roots);

// Sends `answer` with `extra` headers beside its own; its body (none when `head_only`) read from
// the file in 64 KiB pieces, at the peer's `pace`. false once the peer is gone or stalled, or the
// file can no longer be read.
bool send_asset_answer(int socket, const AssetAnswer& answer, bool head_only, const HttpHeaders& extra = {},
                       const SendPace& pace = {});

}  // namespace qv
