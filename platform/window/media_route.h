#pragma once
// The window's road for the page's recordings. WebKitGTK's media player (GStreamer) loads only
// http(s) and blob addresses; a custom URI scheme fails before any request reaches its handler
// (MediaError 4), however the answer is dressed. So recordings are served over HTTP on 127.0.0.1:
// a random port, an unguessable token per start as the first path segment, our own Host only,
// GET and HEAD only, and behind that the asset scope's answer that the test front gives too
// (asset_answer.h).
//
// Any local program can connect, so none may keep the page's player out. Heads are read on one
// thread, each within a short deadline (head_reader.h), and every request without our Host or
// token is answered there and closed: only the page's own requests reach a serving thread. Those
// have `max_serving` places; a peer that takes nothing of its answer for `stall_limit` loses its
// place, and when all are taken the one idle longest gives way to the new request (serving_slots.h).
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "platform/acceptor.h"
#include "platform/head_reader.h"
#include "platform/thread_start.h"

namespace qv::window {

// Starts `work` on a thread of its own; false when no thread could be had.
using StartThread = std::function<bool(std::function<void()> work)>;

struct MediaRouteOptions {
  std::size_t max_serving = 16;
  std::size_t max_waiting_heads = 64;
  std::chrono::milliseconds head_limit = std::chrono::seconds(3);
  std::chrono::milliseconds stall_limit = std::chrono::seconds(5);
  Clock* clock = &real_clock();
  StartThread start_thread = start_detached_thread;
};

class MediaRoute {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing. `page_origin` may read the answers
  // with fetch (CORS); the media element needs no such grant. The error is the system's text.
  static std::expected<std::unique_ptr<MediaRoute>, std::string> start(std::vector<std::filesystem::path> roots,
                                                                      std::string page_origin,
                                                                      MediaRouteOptions options = {});
  // Stops accepting and reading heads, and cuts the requests being served.
  ~MediaRoute();
  MediaRoute(const MediaRoute&) = delete;
  MediaRoute& operator=(const MediaRoute&) = delete;

  // "http://127.0.0.1:<port>/<token>/": a file's address is this and its percent-encoded path.
  std::string prefix() const;
  int port() const;

  struct Shared;  // what the serving threads share, living as long as the last of them

 private:
  MediaRoute() = default;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<HeadReader> heads_;
  std::unique_ptr<Acceptor> acceptor_;  // destroyed first: it feeds the heads
};

}  // namespace qv::window
