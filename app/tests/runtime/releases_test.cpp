/*
 * Tests fetching a release listing and picking an asset from it, parsing and fetching a published
 * checksum file, and the size and time bounds both obey for small documents. Most tests run
 * against a FakeReleaseServer whose base URL becomes every remote source through sources_of. They
 * then read its request log to check the path, query and headers sent. Listing failures come back
 * as a ListingFailure with a kind and a text, checksum failures as plain strings, and tests
 * compare those texts exactly.
 */
#include "runtime/releases.h"

#include <gtest/gtest.h>

#include "runtime/checksum_file.h"
#include "runtime/remote_sources.h"
#include "tests/support/fake_release_server.h"

namespace qv {
namespace {

using test::FakeAsset;
using test::FakeRelease;
using test::FakeReleaseServer;

const std::string kAsset = "whisper-bin-linux-x64.tar.bz2";
// Matches only the exact Linux archive name, not the other Whisper assets.
bool is_asset(std::string_view name) { return name == kAsset; }

RemoteSources sources_of(const FakeReleaseServer& server) {
  RemoteSources s;
  // All three sources point at the one server, so every URL built from them lands there.
  s.releases_api = s.releases_download = s.whisper_model_repo = server.base();
  return s;
}

// Releases are listed newest first. v1.8.1 and v1.7.9 are passed over (their entries carry a false
// flag), and v1.8.0 has no assets. So the first to qualify is v1.7.8, and the older v1.7.7 is
// never reached.
TEST(ReleaseListing, FirstMatchingAssetWithAnAddressAndItsDigest) {
  FakeReleaseServer server;
  const std::string body = "archive bytes";
  server.add_release("ggml-org/whisper.cpp", {"v1.8.1", {}, false});
  server.add_release("ggml-org/whisper.cpp", {"v1.8.0", {}});
  server.add_release("ggml-org/whisper.cpp", {"v1.7.9", {{"whisper-bin-Win32.zip", "w"}, {kAsset, body, FakeAsset::Digest::Right, false}}});
  server.add_release("ggml-org/whisper.cpp", {"v1.7.8", {{"whisper-blas-bin-x64.zip", "b"}, {kAsset, body}}});
  server.add_release("ggml-org/whisper.cpp", {"v1.7.7", {{kAsset, "older", FakeAsset::Digest::None}}});

  auto listing = fetch_release_listing(whisper_releases_url(sources_of(server)));
  ASSERT_TRUE(listing) << listing.error().text;
  auto found = find_release_asset(*listing, is_asset);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, server.base() + "/ggml-org/whisper.cpp/releases/download/v1.7.8/" + kAsset);
  // The sha256 comes from the asset's digest field in the listing, matching the served body.
  EXPECT_EQ(found->sha256, test::sha256_hex(body));

  auto log = server.http().requests();
  // Only the listing is fetched: finding the asset downloads nothing. The query asks for 8
  // releases.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/repos/ggml-org/whisper.cpp/releases");
  EXPECT_EQ(log[0].query, "per_page=8");
  EXPECT_EQ(log[0].header("User-Agent"), "Quenlivar");
  EXPECT_EQ(log[0].header("Accept"), "application/vnd.github+json");
}

// Rows: an object instead of an array yields nothing. Non-object releases, non-array assets, a
// non-string name or URL are skipped. An empty URL is still accepted, and uppercase hex in a
// sha256 digest comes back lowercase. A sha512 digest or a short sha256 one gives the URL with no
// checksum. A different name matches nothing.
TEST(ReleaseListing, MalformedPartsArePassedOver) {
  const std::string hex(64, 'A');
  struct Case {
    std::string json;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
  } cases[] = {
      {R"({"assets":[{"name":"whisper-bin-linux-x64.tar.bz2","browser_download_url":"u"}]})", std::nullopt, {}},
      {R"([1, {"assets":"x"}, {"assets":[]}, {"assets":[5, {"name":7}, {"name":"whisper-bin-linux-x64.tar.bz2","browser_download_url":7}]},
          {"assets":[{"name":"whisper-bin-linux-x64.tar.bz2","browser_download_url":"","digest":"sha256:)" + hex + R"("}]}])",
       "", std::string(64, 'a')},
      {R"([{"assets":[{"name":"whisper-bin-linux-x64.tar.bz2","browser_download_url":"u","digest":"sha512:ab"}]}])", "u", {}},
      {R"([{"assets":[{"name":"whisper-bin-linux-x64.tar.bz2","browser_download_url":"u","digest":"sha256:abc"}]}])", "u", {}},
      {R"([{"assets":[{"name":"whisper-bin-x64.zip","browser_download_url":"u"}]}])", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto found = find_release_asset(Json::parse(c.json), is_asset);
    // Presence is compared first, so a row expecting nothing moves on without touching the result.
    ASSERT_EQ(found.has_value(), c.url.has_value()) << c.json;
    if (!found) continue;
    EXPECT_EQ(found->url, *c.url) << c.json;
    EXPECT_EQ(found->sha256, c.sha256) << c.json;
  }
}

TEST(ReleaseListing, EachFailureKindCarriesItsText) {
  FakeReleaseServer server;
  server.fail_listing("a/forbidden", 403, R"({"message":"API rate limit exceeded"})");
  server.fail_listing("a/broken", 200, "<html>not json</html>");
  const RemoteSources s = sources_of(server);
  std::string json_text;
  // Parses the same body the server sends, so the expected NotJson text is the JSON library's own
  // message rather than a hard-coded one.
  try {
    [[maybe_unused]] Json j = Json::parse("<html>not json</html>");
  } catch (const nlohmann::json::exception& e) {
    json_text = json_error_text(e);
  }
  struct Case {
    std::string url;
    ListingFailure::Kind kind;
    std::string text;
  } cases[] = {
      {release_listing_url(s, "a/forbidden", 4), ListingFailure::Status, "403 Forbidden"},
      {server.base() + "/repos/a/missing", ListingFailure::Status, "404 Not Found"},
      {release_listing_url(s, "a/broken", 4), ListingFailure::NotJson, json_text},
  };
  for (const auto& c : cases) {
    auto r = fetch_release_listing(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url;
    EXPECT_EQ(r.error().text, c.text) << c.url;
  }
  // This address gives a NoAnswer failure; its text names the URL.
  auto refused = fetch_release_listing("http://api.example.com/repos/a/b/releases?per_page=4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ListingFailure::NoAnswer);
  EXPECT_NE(refused.error().text.find("http://api.example.com/"), std::string::npos) << refused.error().text;
}

// Covers "hash  ./name", "hash *name", CRLF endings and a last line without newline. A name that
// only starts the same (".sig") does not match, and the hash comes back lowercase ("B" becomes
// "b"). A hash with non-hex characters gives nothing.
TEST(ChecksumFile, FindsTheLineForExactlyThatName) {
  const std::string a(64, 'a'), b(64, 'B'), c(64, 'c');
  const std::string text = a + "  ./ollama-linux-amd64.tar.zst.sig\n" + b + " *ollama-linux-amd64.tar.zst\r\n" + c +
                           "  ./ollama-linux-arm64.tar.zst\n";
  EXPECT_EQ(find_sha256_line(text, "ollama-linux-amd64.tar.zst"), std::string(64, 'b'));
  EXPECT_EQ(find_sha256_line(c + "  ./x.tgz\r\n", "x.tgz"), c);
  EXPECT_EQ(find_sha256_line(c + "  x.tgz", "x.tgz"), c);
  EXPECT_EQ(find_sha256_line(text, "ollama-linux-amd64.tgz"), std::nullopt);
  EXPECT_EQ(find_sha256_line("zz" + c.substr(2) + "  x.tgz\n", "x.tgz"), std::nullopt);
}

// The checksum file is looked up beside the newest release; the missing URL below shows its
// latest/download/sha256sum.txt form.
TEST(ChecksumFile, FetchedBesideTheLatestArchive) {
  FakeReleaseServer server;
  const std::string archive = "engine archive";
  server.add_release("ollama/ollama", {"v0.14.1", {{"ollama-linux-amd64.tar.zst", archive}, {"ollama-linux-arm64.tar.zst", "arm"}}});
  server.add_release("ollama/ollama", {"v0.14.0", {{"ollama-linux-amd64.tar.zst", "old"}}});
  RemoteSources s = sources_of(server);
  const std::string url = engine_checksums_url(s);

  auto sum = fetch_published_sha256(url, s.engine_archive, s.engine_archive);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(*sum, test::sha256_hex(archive));
  EXPECT_EQ(server.http().requests()[0].header("User-Agent"), "Quenlivar");

  EXPECT_EQ(fetch_published_sha256(url, "ollama-linux-amd64.tgz", "ollama-linux-amd64.tgz").error(),
            "No published checksum was found for ollama-linux-amd64.tgz.");
  const std::string missing = server.base() + "/other/repo/releases/latest/download/sha256sum.txt";
  // An HTTP refusal names its status and the URL; an unreachable host gives a "Download failed: "
  // text.
  EXPECT_EQ(fetch_published_sha256(missing, "x", "x").error(), "Download was refused (404 Not Found) for " + missing);
  EXPECT_TRUE(fetch_published_sha256("http://example.com/sha256sum.txt", "x", "x").error().starts_with("Download failed: "));
}

// 300 MB of listing or checksum file, announced or not, is refused with its text; the transfer
// ends at the bound instead of reading on.
TEST(SmallDocuments, OversizedListingAndChecksumFileAreRefused) {
  // 300 MiB (300 << 20 bytes), far above the bound the fetchers enforce.
  constexpr uint64_t kServed = uint64_t{300} << 20;
  // Length announces the size up front, Chunked does not; both must be refused with the same text.
  for (auto framing : {test::HttpReply::Framing::Length, test::HttpReply::Framing::Chunked}) {
    FakeReleaseServer server;
    const RemoteSources s = sources_of(server);
    const std::string sums = engine_checksums_url(s);
    server.large_listing("ggml-org/whisper.cpp", kServed, framing);
    server.large_file(sums.substr(server.base().size()), kServed, framing);

    auto listing = fetch_release_listing(whisper_releases_url(s));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().kind, ListingFailure::TooLarge);
    EXPECT_EQ(listing.error().text, "The release listing from " + whisper_releases_url(s) + " is too large.");
    EXPECT_EQ(fetch_published_sha256(sums, s.engine_archive, s.engine_archive).error(),
              "The checksum file from " + sums + " is too large.");
    // Fewer than 64 MiB sent shows the client stopped reading instead of draining the body.
    EXPECT_LT(server.large_bytes_sent(), uint64_t{64} << 20) << "read on past the bound";
  }
}

// A listing and a checksum file that come a byte every 20 ms: each read is quick, so only the
// deadline ends them, and each caller says so in its own words.
TEST(SmallDocuments, TricklingListingAndChecksumFileEndAtTheirDeadline) {
  // At 20 ms per byte, 300 ms covers about 15 bytes. The listing body is about 80 bytes (about 1.6
  // s) and the checksum line at least 69 bytes (about 1.4 s), so neither can finish.
  constexpr auto kDeadline = std::chrono::milliseconds(300);
  test::LoopbackServer server;
  RemoteSources s;
  s.releases_api = s.releases_download = server.base();
  const std::string sums = engine_checksums_url(s);
  const std::string listing_json =
      R"([{"assets":[{"name":"whisper-bin-linux-x64.tar.bz2","browser_download_url":"u"}]}])";
  // One route for the listing path and one for the checksum file's path, its URL with the base cut
  // off.
  for (const auto& [path, body] : {std::pair{std::string("/repos/*"), listing_json},
                                   std::pair{sums.substr(server.base().size()),
                                             std::string(64, 'a') + "  ./" + s.engine_archive + "\n"}})
    server.route("GET", path, [body](const test::HttpRequest&) {
      auto r = test::HttpReply::text(200, body);
      r.trickle = std::chrono::milliseconds(20);
      return r;
    });

  auto listing = fetch_release_listing(whisper_releases_url(s), kReleaseListingTimeoutSecs, kSmallDocumentMaxBytes,
                                       kDeadline);
  ASSERT_FALSE(listing);
  // The deadline counts as NoAnswer, its text made by deadline_passed_text.
  EXPECT_EQ(listing.error().kind, ListingFailure::NoAnswer);
  EXPECT_EQ(listing.error().text, deadline_passed_text(whisper_releases_url(s), kDeadline));
  auto sum = fetch_published_sha256(sums, s.engine_archive, s.engine_archive, kChecksumFileTimeoutSecs,
                                    kSmallDocumentMaxBytes, kDeadline);
  ASSERT_FALSE(sum);
  // The checksum fetch words the same deadline with its "Download failed: " prefix.
  EXPECT_EQ(sum.error(), "Download failed: " + deadline_passed_text(sums, kDeadline));
}

}  // namespace
}  // namespace qv
