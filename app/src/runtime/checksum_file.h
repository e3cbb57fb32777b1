#pragma once
// A release's published checksum file in the sha256sum form ("<64 hex>  <name>" per line), read
// for the one file about to be downloaded.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"

namespace qv {

inline constexpr unsigned kChecksumFileTimeoutSecs = 30;

// The lower-case SHA-256 on the line for exactly `file_name`; the name may carry "./" and the
// binary-mode "*" before it, and lines may end in CRLF. nullopt when there is no such line.
std::optional<std::string> find_sha256_line(std::string_view text, std::string_view file_name);

// GETs the checksum file at `url` (user agent "Quenlivar") and finds `file_name`'s line. Texts:
// "Download failed: {error}" (deadline_passed_text when it is still arriving at `deadline`),
// "Download was refused ({status}) for {url}", "The checksum file from {url} is too large." past
// `max_bytes` (not read further), and "No published checksum was found for {label}." when the
// file has no line for that name.
std::expected<std::string, std::string> fetch_published_sha256(const std::string& url, std::string_view file_name,
                                                               std::string_view label,
                                                               unsigned timeout_secs = kChecksumFileTimeoutSecs,
                                                               size_t max_bytes = kSmallDocumentMaxBytes,
                                                               std::chrono::milliseconds deadline = kSmallDocumentDeadline);

}  // namespace qv
