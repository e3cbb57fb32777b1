/*
 * Reads a release listing over HTTP and searches it. fetch_release_listing builds a bounded
 * client, sets its address check, user agent and Accept header, and sorts each failure into a
 * ListingFailure kind. find_release_asset then walks the parsed JSON, skipping anything of the
 * wrong shape, and returns the first asset whose name the caller's predicate accepts.
 */
#include "runtime/releases.h"

#include "runtime/remote_sources.h"
#include "runtime/sha256.h"

namespace qv {

void release_api_request(HttpClient& client) { client.set_accept("application/vnd.github+json"); }

std::string release_listing_too_large_text(std::string_view url) {
  return "The release listing from " + std::string(url) + " is too large.";
}

std::expected<Json, ListingFailure> fetch_release_listing(const std::string& url, unsigned timeout_secs,
                                                          size_t max_bytes, std::chrono::milliseconds deadline) {
  auto client = http_client(timeout_secs);
  if (!client) return std::unexpected(ListingFailure{ListingFailure::Client, client.error()});
  // Every address this client fetches, redirects included, must pass check_remote_url.
  client->set_address_check(check_remote_url);
  client->set_user_agent("Quenlivar");
  release_api_request(*client);
  auto answer = client->get_small(url, max_bytes, deadline);
  if (!answer) return std::unexpected(ListingFailure{ListingFailure::NoAnswer, answer.error()});
  // The status is checked before the size, so an oversized error page reports its status rather
  // than TooLarge.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(ListingFailure{ListingFailure::Status, http_status_text(answer->status)});
  if (answer->too_large)
    return std::unexpected(ListingFailure{ListingFailure::TooLarge, release_listing_too_large_text(url)});
  // A parse error becomes NotJson instead of leaving as an exception.
  try {
    return Json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ListingFailure{ListingFailure::NotJson, json_error_text(e)});
  }
}

std::optional<ReleaseAsset> find_release_asset(const Json& listing,
                                               const std::function<bool(std::string_view name)>& matches) {
  if (!listing.is_array()) return std::nullopt;
  for (const Json& release : listing) {
    if (!release.is_object()) continue;
    auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) continue;
    for (const Json& asset : *assets) {
      if (!asset.is_object()) continue;
      auto name = asset.find("name");
      // A missing, non-text or unmatched name skips only this asset; the search goes on with the
      // next asset and then the next release.
      if (name == asset.end() || !name->is_string() || !matches(name->get_ref<const std::string&>())) continue;
      auto url = asset.find("browser_download_url");
      if (url == asset.end() || !url->is_string()) continue;
      // The digest is optional: when it is absent or not text, sha256 stays empty and the asset is
      // still returned.
      ReleaseAsset found{url->get<std::string>(), std::nullopt};
      if (auto digest = asset.find("digest"); digest != asset.end() && digest->is_string())
        found.sha256 = parse_sha256_digest(digest->get_ref<const std::string&>());
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace qv
