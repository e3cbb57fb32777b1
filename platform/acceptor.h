#pragma once
// A thread that accepts connections on a listening socket and hands each one over, until the
// acceptor is destroyed: the one accept loop of our small servers (the window's media route and
// test hook, the loopback test front).
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/files.h"

namespace qv {

// A socket listening on 127.0.0.1 at a port of the system's choosing.
struct LoopbackListener {
  UniqueFd socket;
  int port = 0;
};
std::expected<LoopbackListener, std::string> listen_on_loopback();

class Acceptor {
 public:
  // Takes a socket that already listens; `serve` runs on the acceptor's thread for each
  // connection (it may hand the connection to a thread of its own), with a descriptor that turns
  // readable once the acceptor is stopping, for a `serve` that waits. The error is the system's text.
  using Serve = std::function<void(UniqueFd connection, int stopping)>;
  static std::expected<std::unique_ptr<Acceptor>, std::string> start(UniqueFd listener, Serve serve);
  // Stops accepting and waits for the thread.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  Acceptor() = default;
  void loop();

  UniqueFd listener_, wake_;
  Serve serve_;
  std::thread thread_;
};

}  // namespace qv
