/*
 * Wraps one libcurl easy handle in an HTTP client for GET and JSON POST requests. The client
 * follows redirects itself, one hop at a time, so every target passes the address check and a
 * chain that starts on https cannot drop to http. Each hop is one perform_once call: it resets the
 * handle, installs three callbacks that share a Transfer record, and maps how curl_easy_perform
 * ended to a status or an error text. on_header stops a hop at a redirect's blank line, on_body
 * collects into a string or feeds a sink, and on_progress ends a transfer on a stop request, after
 * silence longer than the time-out, or past a whole-exchange deadline. All requests on one client
 * share its easy handle, which libcurl does not allow in two transfers at once.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// With this limit, perform sends the first request and follows at most ten redirects; if the
// eleventh answer is also a redirect, it is refused.
constexpr int kMaxRedirects = 10;

// State for one hop, shared by the header, body and progress callbacks through their user pointer.
// It lives on perform_once's stack, and its flags are read after curl_easy_perform to tell a sink
// stop, a redirect, a stop request, an idle time-out and a passed deadline apart.
struct Transfer {
  std::chrono::seconds timeout;
  Clock::time_point last_activity = Clock::now();
  // The last upload count seen, so that progress calls repeating the same count do not count as
  // activity.
  curl_off_t last_up = 0;
  bool idle_too_long = false;
  std::optional<Clock::time_point> until;  // the whole exchange's end, when it has one
  bool past_deadline = false;
  // Set when a head or chunk sink declines more; the write error that follows is then treated as a
  // normal end.
  bool stopped_by_sink = false;
  std::stop_token stop;
  // Set when the stop token fires; reported as kHttpStoppedText.
  bool stopped = false;
  CURL* curl = nullptr;
  const ChunkSink* sink = nullptr;
  const HeadSink* head_sink = nullptr;
  // When `body` is set, on_body appends every chunk to it; otherwise on_body calls through `sink`,
  // so one of the two must be set.
  std::string* body = nullptr;
  bool head_seen = false;
  std::string url;                      // of this exchange
  // Cleared at each status line, so a Location header from an earlier or interim head is never
  // carried over to the next one.
  std::string location;                 // of the head being read
  std::optional<std::string> redirect;  // where a redirect answer leads, absolute

  void touch() { last_activity = Clock::now(); }

  // Hands the final head to the head sink once; false when the sink stops the transfer.
  bool deliver_head() {
    // Returns true when there is no head sink or the head was already delivered. This lets
    // on_header, on_body and the end of perform_once all call it while the sink still sees the
    // head only once.
    if (!head_sink || head_seen) return true;
    head_seen = true;
    HttpHead head;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    // libcurl reports -1 when the length is unknown; content_length then stays empty.
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.content_length = static_cast<uint64_t>(length);
    if ((*head_sink)(head)) return true;
    stopped_by_sink = true;
    return false;
  }
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// 304 and the other 3xx codes are not followed: their answer is treated as final even when it
// carries a Location.
bool is_followed_status(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` taken relative to `base`, as libcurl would follow it; unchanged when either does not
// parse (the next request then fails on it).
std::string resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return location;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return location;
  std::string resolved(out);
  // The string was allocated by libcurl, so curl_free releases it once it has been copied.
  curl_free(out);
  return resolved;
}

// A head ends with its blank line. A redirect ends the transfer there, before its body: the caller
// checks where it leads before anything is sent there. An interim 1xx head is passed over.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  // Returning anything other than `len` makes libcurl abort the transfer.
  const size_t len = size * n;
  std::string_view line(data, len);
  // Every head begins with a status line, including interim and redirect heads, so the previous
  // head's Location is forgotten here.
  if (starts_with_nocase(line, "HTTP/")) {
    t->location.clear();
    return len;
  }
  if (starts_with_nocase(line, "location:")) {
    // 9 is the length of "location:". The trimming below removes leading spaces and tabs and
    // trailing whitespace, including the CR LF.
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    t->location = line;
    return len;
  }
  // Only the blank line that ends a head gets past here; every other header line is accepted
  // without being read.
  if (line != "\r\n" && line != "\n") return len;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // An interim head such as 100 Continue is followed by the real head, so nothing is decided on
  // it.
  if (status >= 100 && status < 200) return len;
  // A 3xx answer without a Location falls through and is handled as a final answer.
  if (is_followed_status(status) && !t->location.empty()) {
    t->redirect = resolve_location(t->url, t->location);
    return 0;  // makes libcurl end the transfer
  }
  // The head sink sees a final answer's head here, before any body byte arrives; a refusal returns
  // 0 and aborts the transfer.
  if (t->head_sink && !t->head_seen && !t->deliver_head()) return 0;
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->touch();
  const size_t len = size * n;
  // In string mode the head sink is never consulted from here.
  if (t->body) {
    t->body->append(data, len);
    return len;
  }
  // In sink mode, a head not yet delivered (for example, when no blank line was seen) is delivered
  // before the first chunk.
  if (!t->deliver_head()) return 0;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!(*t->sink)(status, std::string_view(data, len))) {
    t->stopped_by_sink = true;
    return 0;  // makes libcurl end the transfer
  }
  return len;
}

// libcurl's total time-out would end a long stream; this one ends only a silent wait, or an
// exchange past its own deadline (libcurl calls in at least once a second, also while idle).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  // The stop request is checked first, so it ends even a stream that is still moving. Returning 1
  // makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
  if (t->stop.stop_requested()) {
    t->stopped = true;
    return 1;
  }
  // Only upload progress is tracked here; received bytes already refresh the clock in on_header
  // and on_body.
  if (up_now != t->last_up) {
    t->last_up = up_now;
    t->touch();
  }
  const auto now = Clock::now();
  // Example: with a 30 s time-out and the last byte at 100 s, a progress call at 130 s ends the
  // transfer as idle.
  if (now - t->last_activity >= t->timeout) {
    t->idle_too_long = true;
    return 1;
  }
  // This is reached only when the transfer is not idle, so a transfer that is both silent and late
  // reports the idle time-out.
  if (t->until && now >= *t->until) {
    t->past_deadline = true;
    return 1;
  }
  return 0;
}

// The end of a whole exchange, and what its passing reads as.
struct WholeDeadline {
  Clock::time_point until;
  std::string text;
};

struct SlistFree {
  // Frees the whole header list when the unique_ptr in perform_once goes out of scope.
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::Impl {
  // One easy handle, reused by every request and freed in the destructor below.
  CURL* curl = nullptr;
  // Used both as libcurl's connect time-out and as on_progress's limit on silence.
  unsigned timeout_secs = 0;
  std::string user_agent;
  std::string accept;
  // Called on the first URL and on every redirect target before anything is sent there; its error
  // becomes perform's error. When empty, no check is made.
  AddressCheck address_check;
  // Copied into each hop's Transfer, where on_progress polls it.
  std::stop_token stop;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // One request and the redirects it leads to, each target checked before anything is sent to
  // it; the body of the final answer goes to `body` or to `sink`.
  // With `deadline`, the whole of it, redirects included, must end within that time.
  std::expected<long, std::string> perform(const std::string& url, std::optional<std::string> json_body,
                                           std::string* body, const ChunkSink* sink,
                                           const HeadSink* head_sink = nullptr,
                                           std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    std::optional<WholeDeadline> whole;
    // The deadline is fixed once, before the first hop, so every redirect hop shares it. Its text
    // names the first URL.
    if (deadline) whole = WholeDeadline{Clock::now() + *deadline, deadline_passed_text(url, *deadline)};
    std::string target = url;
    for (int redirects = 0;; ++redirects) {
      if (address_check)
        if (auto allowed = address_check(target); !allowed) return std::unexpected(allowed.error());
      std::optional<std::string> next;
      auto status = perform_once(target, json_body, body, sink, head_sink, whole ? &*whole : nullptr, next);
      // Returns on an error, or on a final answer with no redirect; the result is that answer's
      // status.
      if (!status || !next) return status;
      if (redirects == kMaxRedirects)
        return std::unexpected("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      // Once on https, an answer may not lead down to plain http.
      if (starts_with_nocase(target, "https:") && !starts_with_nocase(*next, "https:"))
        return std::unexpected("refused " + *next + ": a redirect from https must stay on https");
      // As browsers do: only 307 and 308 send the body again.
      if (*status != 307 && *status != 308) json_body.reset();
      // The next hop is checked again by address_check at the top of the loop.
      target = std::move(*next);
    }
  }

  // One exchange with `url`. A redirect answer ends it at its head, with `redirect` set.
  std::expected<long, std::string> perform_once(const std::string& url, const std::optional<std::string>& json_body,
                                                std::string* body, const ChunkSink* sink, const HeadSink* head_sink,
                                                const WholeDeadline* whole, std::optional<std::string>& redirect) {
    // A hop that would start after the deadline fails at once, without sending anything.
    if (whole && Clock::now() >= whole->until) return std::unexpected(whole->text);
    // Resetting clears every option from the previous request, while connections libcurl has
    // cached stay open.
    curl_easy_reset(curl);
    Transfer t{std::chrono::seconds(timeout_secs)};
    t.curl = curl;
    t.url = url;
    t.body = body;
    t.sink = sink;
    t.head_sink = head_sink;
    t.stop = stop;
    if (whole) t.until = whole->until;
    // libcurl writes a detailed message into `error` on failure; when it stays empty,
    // curl_easy_strerror gives the text.
    char error[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistFree> headers;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its time-outs, which matters when several threads use
    // libcurl.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_secs));
    // Checks both the peer's certificate and the host name it was issued for.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, one checked hop at a time, never by libcurl itself.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Large receive reads: a download of gigabytes is not bound by system calls.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 262144L);
    if (!user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    // curl_slist_append returns the list's head, or NULL when out of memory; in that case the
    // existing list stays owned by `headers`.
    auto add_header = [&](const std::string& line) {
      curl_slist* list = curl_slist_append(headers.get(), line.c_str());
      if (!list) return false;
      if (!headers) headers.reset(list);  // later lines are appended to the same list
      return true;
    };
    if (!accept.empty() && !add_header("Accept: " + accept)) return std::unexpected("out of memory");
    if (json_body) {
      // Without "Expect:" libcurl waits for a "100 Continue" the local engine never sends.
      if (!add_header("Content-Type: application/json") || !add_header("Expect:"))
        return std::unexpected("out of memory");
      // libcurl does not copy POSTFIELDS; the bytes live in perform's json_body, which outlasts
      // this call. Giving the size explicitly means the body is never cut at a NUL.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    }
    // The list must stay alive during curl_easy_perform; `headers` frees it when perform_once
    // returns.
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    // The idle clock starts here, so the time spent on set-up does not count against the time-out.
    t.touch();
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // on_header returned 0 at a redirect, which libcurl reports as CURLE_WRITE_ERROR. The status
    // returned is the redirect's code, which perform uses to decide whether the body is sent
    // again.
    if (rc == CURLE_WRITE_ERROR && t.redirect) {
      redirect = std::move(t.redirect);
      return status;
    }
    // A sink that declined more counts as a normal end with the status seen so far.
    if (rc == CURLE_WRITE_ERROR && t.stopped_by_sink) return status;
    if (rc == CURLE_OK) {
      t.deliver_head();  // in case no blank line ended the head
      return status;
    }
    // The checks run in order: stop, then deadline, then idle, then libcurl's own error. `whole`
    // is non-null when past_deadline is set, because `until` is set only from `whole`.
    if (t.stopped) return std::unexpected(std::string(kHttpStoppedText));
    if (t.past_deadline) return std::unexpected(whole->text);
    if (t.idle_too_long)
      return std::unexpected("operation timed out: nothing arrived from " + url + " for " +
                             std::to_string(timeout_secs) + " s");
    std::string text = error[0] ? error : curl_easy_strerror(rc);
    return std::unexpected(text);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here, where Impl is complete, so unique_ptr<Impl> can destroy and move it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// The setters apply to every later request, because perform_once sets its options anew on each
// hop.
void HttpClient::set_user_agent(std::string user_agent) { impl_->user_agent = std::move(user_agent); }
void HttpClient::set_accept(std::string accept) { impl_->accept = std::move(accept); }
void HttpClient::set_address_check(AddressCheck check) { impl_->address_check = std::move(check); }
void HttpClient::set_stop(std::stop_token stop) { impl_->stop = std::move(stop); }

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url) {
  HttpResponse r;
  auto status = impl_->perform(url, std::nullopt, &r.body, nullptr);
  if (!status) return std::unexpected(status.error());
  r.status = *status;
  return r;
}

std::expected<SmallDocument, std::string> HttpClient::get_small(const std::string& url, size_t max_bytes,
                                                                std::chrono::milliseconds deadline,
                                                                const HeadSink& on_head) {
  SmallDocument doc;
  // The caller's on_head still sees the head even when the declared length is too large. A length
  // at or under max_bytes reserves the body up front.
  const HeadSink head = [&](const HttpHead& h) {
    if (h.content_length && *h.content_length > max_bytes) doc.too_large = true;
    else if (h.content_length) doc.body.reserve(static_cast<size_t>(*h.content_length));
    const bool go_on = !on_head || on_head(h);
    return go_on && !doc.too_large;
  };
  const ChunkSink sink = [&](long, std::string_view chunk) {
    // This compares against the room left rather than a sum. The body grows only while chunks fit,
    // so the room is never negative. Example: max 1000, body 900, chunk 150 gives room 100, so the
    // answer is too large.
    if (chunk.size() > max_bytes - doc.body.size()) doc.too_large = true;
    else doc.body.append(chunk);
    return !doc.too_large;
  };
  // A too-large answer ends through a sink stop, which perform_once treats as a normal end.
  // too_large is therefore reported inside the document, not as an error.
  auto status = impl_->perform(url, std::nullopt, nullptr, &sink, &head, deadline);
  if (!status) return std::unexpected(status.error());
  doc.status = *status;
  // Swapping with an empty string releases the capacity that clear() would keep.
  if (doc.too_large) std::string().swap(doc.body);
  return doc;
}

std::expected<HttpResponse, std::string> HttpClient::post_json(const std::string& url, const Json& body) {
  HttpResponse r;
  auto status = impl_->perform(url, dump_json(body), &r.body, nullptr);
  if (!status) return std::unexpected(status.error());
  r.status = *status;
  return r;
}

std::expected<long, std::string> HttpClient::get_streamed(const std::string& url, const ChunkSink& sink) {
  return impl_->perform(url, std::nullopt, nullptr, &sink);
}

std::expected<long, std::string> HttpClient::get_streamed(const std::string& url, const HeadSink& head,
                                                          const ChunkSink& sink) {
  // This overload also passes a head sink, which sees the final head before any chunk.
  return impl_->perform(url, std::nullopt, nullptr, &sink, &head);
}

std::expected<long, std::string> HttpClient::post_json_streamed(const std::string& url, const Json& body,
                                                                const ChunkSink& sink) {
  return impl_->perform(url, dump_json(body), nullptr, &sink);
}

std::expected<HttpClient, std::string> http_client(unsigned timeout_secs) {
  // libcurl's global set-up is not thread-safe; do it once.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return std::unexpected("failed to initialize the HTTP client");
  impl->timeout_secs = timeout_secs;
  return HttpClient(std::move(impl));
}

std::string deadline_passed_text(std::string_view url, std::chrono::milliseconds deadline) {
  // Whole seconds are shown in seconds, anything else in milliseconds: 30000 gives "30 s", 1500
  // gives "1500 ms".
  const std::string figure = deadline.count() % 1000 == 0 ? std::to_string(deadline.count() / 1000) + " s"
                                                           : std::to_string(deadline.count()) + " ms";
  return "operation timed out: the answer from " + std::string(url) + " took longer than " + figure;
}

std::string http_status_text(long code) {
  static constexpr std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // This is a linear search over the table: 404 gives "404 Not Found", and 299 gives "299 <unknown
  // status code>".
  for (const auto& [known, reason] : kReasons)
    if (known == code) return std::to_string(code) + " " + reason;
  return std::to_string(code) + " <unknown status code>";
}

}  // namespace qv
