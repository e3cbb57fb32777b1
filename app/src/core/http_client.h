#pragma once
// The blocking HTTP client of the program's requests (libcurl). The time-out bounds each wait of a
// request (connecting, the status and headers, every read of the body), never the whole exchange:
// a model pull may stream for hours as long as bytes keep coming. Only a small document (get_small)
// has a deadline for the whole of it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.h"

namespace qv {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// What a small document (a release listing, a checksum file) may weigh. Real ones are a few
// hundred KB; the bound keeps a runaway or hostile answer from filling memory.
inline constexpr size_t kSmallDocumentMaxBytes = size_t{8} << 20;
// How long a small document may take in all, redirects included. The wait of each read alone
// would let a server that sends a byte now and then hold the caller for ever. Two minutes bring
// a document at the bound over a slow line (8 MiB at some 70 KiB/s, about 560 kbit/s), and a real
// listing of a few hundred KB in well under a minute even at 64 kbit/s.
inline constexpr std::chrono::milliseconds kSmallDocumentDeadline = std::chrono::minutes(2);

// A small document as read: the whole body, or none and `too_large` when it passes the bound.
struct SmallDocument {
  long status = 0;
  std::string body;
  bool too_large = false;
};

// Receives each piece of the body as it arrives, with the answer's status code. Returning false
// stops the transfer; the request then still counts as answered.
using ChunkSink = std::function<bool(long status, std::string_view chunk)>;

// The head of the final answer, after redirects.
struct HttpHead {
  long status = 0;
  std::optional<uint64_t> content_length;  // as announced; nullopt when absent (chunked, close-delimited)
};
// Sees the final head once, before any piece of the body (also when the body is empty). Returning
// false stops the transfer as a ChunkSink does.
using HeadSink = std::function<bool(const HttpHead& head)>;

// Decides whether an address may be fetched; the error is the refusal's text.
using AddressCheck = std::function<std::expected<void, std::string>(std::string_view url)>;

// One client per use; use it from one thread at a time. Errors are plain texts. Redirects are
// followed one hop at a time (at most 10, http and https only, never from https down to http), a
// redirect's own body unread; no Accept-Encoding is sent, so a Content-Length counts the bytes the
// sink receives.
inline constexpr const char* kHttpStoppedText = "the request was stopped";

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // None by default; callers that need one (downloads) set it.
  void set_user_agent(std::string user_agent);
  // Replaces libcurl's default "Accept: */*".
  void set_accept(std::string accept);
  // Checks the first address and every redirect target before anything is sent to it; a refused
  // one ends the request with the check's text as the client's error.
  void set_address_check(AddressCheck check);
  // Ends a request at once (within a second, also while nothing arrives) when `stop` is
  // requested; the request fails with kHttpStoppedText.
  void set_stop(std::stop_token stop);

  std::expected<HttpResponse, std::string> get(const std::string& url);
  // As get, reading at most `max_bytes` of the body: a longer one, announced or as it arrives,
  // ends the transfer there (nothing past the bound is read or kept) and comes back `too_large`.
  // The whole exchange must end within `deadline`, or it fails with deadline_passed_text.
  // `on_head`, when given, sees the final head as soon as it is whole (false ends the transfer
  // there, as the bound does): a caller can tell an answer that broke off from none at all.
  std::expected<SmallDocument, std::string> get_small(const std::string& url,
                                                      size_t max_bytes = kSmallDocumentMaxBytes,
                                                      std::chrono::milliseconds deadline = kSmallDocumentDeadline,
                                                      const HeadSink& on_head = {});
  std::expected<HttpResponse, std::string> post_json(const std::string& url, const Json& body);
  // As above, the body going to `sink` instead; the result is the status code.
  std::expected<long, std::string> get_streamed(const std::string& url, const ChunkSink& sink);
  std::expected<long, std::string> post_json_streamed(const std::string& url, const Json& body,
                                                      const ChunkSink& sink);
  // As get_streamed, with the final head first. An error after the head has been seen is a broken
  // body (a body shorter than its Content-Length or a cut chunked body included), never a clean end.
  std::expected<long, std::string> get_streamed(const std::string& url, const HeadSink& head, const ChunkSink& sink);

 private:
  friend std::expected<HttpClient, std::string> http_client(unsigned timeout_secs);
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new client whose every wait is bounded by `timeout_secs` seconds. Fails only when libcurl
// cannot make one.
std::expected<HttpClient, std::string> http_client(unsigned timeout_secs);

// "operation timed out: the answer from {url} took longer than {120 s}" (or "{300 ms}" for a
// deadline that is not whole seconds).
std::string deadline_passed_text(std::string_view url, std::chrono::milliseconds deadline);

// "404 Not Found": the code and its standard reason phrase, never the server's own (HTTP/2 sends
// none); "599 <unknown status code>" for a code without one.
std::string http_status_text(long code);

}  // namespace qv
