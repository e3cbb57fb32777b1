/*
 * Reads a published checksum listing in the sha256sum layout and picks out the digest for one file
 * name. find_sha256_line scans the text line by line. fetch_published_sha256 fetches the listing
 * with the shared HTTP client, the remote-address check and a size cap, then hands the body to
 * that scan and turns each failure into a user-facing text.
 */
#include "runtime/checksum_file.h"

#include "runtime/remote_sources.h"
#include "runtime/sha256.h"

namespace qv {

std::optional<std::string> find_sha256_line(std::string_view text, std::string_view file_name) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Without a further newline, eol is npos and the whole rest is consumed, so the loop ends
    // after this last line.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The shortest usable line is 64 hex digits, the separator space at index 64 and one more
    // character (66). Shorter or misaligned lines are skipped, not failed.
    if (line.size() < 66 || line[64] != ' ') continue;
    auto hex = parse_sha256_hex(line.substr(0, 64));
    std::string_view name = line.substr(65);
    // After the separator, sha256sum puts a second space for text mode or "*" for binary mode;
    // either one is dropped.
    if (name.starts_with(' ') || name.starts_with('*')) name.remove_prefix(1);  // text or binary mode
    if (name.starts_with("./")) name.remove_prefix(2);
    // A line whose digest does not parse is passed over even when its name matches. Of duplicate
    // names, the first valid one wins.
    if (hex && name == file_name) return hex;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> fetch_published_sha256(const std::string& url, std::string_view file_name,
                                                               std::string_view label, unsigned timeout_secs,
                                                               size_t max_bytes, std::chrono::milliseconds deadline) {
  auto client = http_client(timeout_secs);
  if (!client) return std::unexpected(client.error());
  client->set_address_check(check_remote_url);
  client->set_user_agent("Quenlivar");
  auto answer = client->get_small(url, max_bytes, deadline);
  if (!answer) return std::unexpected("Download failed: " + answer.error());
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected("Download was refused (" + http_status_text(answer->status) + ") for " + url);
  if (answer->too_large) return std::unexpected("The checksum file from " + url + " is too large.");
  if (auto hex = find_sha256_line(answer->body, file_name)) return *hex;
  return std::unexpected("No published checksum was found for " + std::string(label) + ".");
}

}  // namespace qv
