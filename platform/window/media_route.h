#pragma once
// The window's road for the page's recordings. WebKitGTK's media player (GStreamer) loads only
// http(s) and blob addresses; a custom URI scheme fails before any request reaches its handler
// (MediaError 4), however the answer is dressed. So recordings are served over HTTP on 127.0.0.1:
// a random port, an unguessable token per start as the first path segment, our own Host only,
// GET and HEAD only, and behind that the asset scope's answer that the test front gives too
// (asset_answer.h). One thread per connection, at most kMaxConnections at once.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/acceptor.h"

namespace qv::window {

class MediaRoute {
 public:
  static constexpr int kMaxConnections = 16;

  // Listens on 127.0.0.1 at a port of the system's choosing. `page_origin` may read the answers
  // with fetch (CORS); the media element needs no such grant. The error is the system's text.
  static std::expected<std::unique_ptr<MediaRoute>, std::string> start(std::vector<std::filesystem::path> roots,
                                                                      std::string page_origin);
  // Stops accepting (a connection being served ends by itself).
  ~MediaRoute() = default;
  MediaRoute(const MediaRoute&) = delete;
  MediaRoute& operator=(const MediaRoute&) = delete;

  // "http://127.0.0.1:<port>/<token>/": a file's address is this and its percent-encoded path.
  std::string prefix() const;
  int port() const;

  struct Shared;  // what the connection threads share, living as long as the last of them

 private:
  MediaRoute() = default;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Acceptor> acceptor_;
};

}  // namespace qv::window
