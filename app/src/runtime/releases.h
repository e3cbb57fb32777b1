#pragma once
// The public release listings from which tool builds are taken: the request, and the search for
// the first matching asset with its download address and published digest.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/http_client.h"

namespace qv {

inline constexpr unsigned kReleaseListingTimeoutSecs = 30;

// Adds the listing service's Accept header (in place of libcurl's "*/*").
void release_api_request(HttpClient& client);

// Why a listing could not be read, for each caller to put in its own words.
struct ListingFailure {
  enum Kind {
    Client,    // the client could not be built: `text` is its error
    NoAnswer,  // no answer, an address check_remote_url refuses, or the deadline: `text` is the reason
    Status,    // a status outside 200..299: `text` is http_status_text, e.g. "404 Not Found"
    NotJson,   // the body is not JSON: `text` is json_error_text
    TooLarge,  // the body passes the bound: `text` is release_listing_too_large_text
  } kind;
  std::string text;
};

// "The release listing from {url} is too large."
std::string release_listing_too_large_text(std::string_view url);

// GETs a listing address (see release_listing_url) with the user agent "Quenlivar" and the Accept
// header, on a client whose every wait is bounded by `timeout_secs`; a body past `max_bytes` is
// refused without being read further, and a listing still arriving at `deadline` is given up
// (NoAnswer, with deadline_passed_text).
std::expected<Json, ListingFailure> fetch_release_listing(const std::string& url,
                                                          unsigned timeout_secs = kReleaseListingTimeoutSecs,
                                                          size_t max_bytes = kSmallDocumentMaxBytes,
                                                          std::chrono::milliseconds deadline = kSmallDocumentDeadline);

struct ReleaseAsset {
  std::string url;                    // browser_download_url, unchanged (also when empty)
  std::optional<std::string> sha256;  // from "digest": "sha256:<64 hex>", lower case; else none
};

// The first asset, releases in listing order and assets in array order, whose name `matches` and
// which carries a text browser_download_url. Everything malformed is passed over.
std::optional<ReleaseAsset> find_release_asset(const Json& listing,
                                               const std::function<bool(std::string_view name)>& matches);

}  // namespace qv
