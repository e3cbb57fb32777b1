#pragma once
// Loopback ports a test holds for as long as it hands them out. Each is a socket bound to
// 127.0.0.1 that never listens: connecting to it is refused, and meanwhile the system gives the port
// to no one else, neither to a bind of port 0 nor as the local end of a connection. A port that was
// free a moment ago and has been let go is no address to hand out: a test running beside this one
// may be given it before it is used, and then gets this test's requests. Header-only.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/files.h"

namespace qv::test {

// Binds `fd` to 127.0.0.1:`port` (0: a port the system chooses): whether it could.
inline bool bind_loopback(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

class HeldPort {
 public:
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }  // as OLLAMA_HOST takes it
  std::string url() const { return "http://" + host(); }

 protected:
  explicit HeldPort(bool reuse_address) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int on = 1;
    if (!fd_ || (reuse_address && ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        !bind_loopback(fd_.get(), 0) || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::system_error(errno, std::generic_category(), "holding a loopback port");
    port_ = ntohs(a.sin_port);
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// A port on which nothing listens: without SO_REUSEADDR, no one else can even bind it.
class RefusingPort : public HeldPort {
 public:
  RefusingPort() : HeldPort(false) {}
};

// A port for a server that must listen on an address known in advance, such as the engine the
// program starts on its own address. It is held with SO_REUSEADDR, with which Linux lets another
// socket that asks for it too bind the port as long as none listens on it: the fake engine's server
// asks for it, as Go's listeners (the real engine's) do. Connecting is refused until that server
// listens, and again once it has ended; the port stays this test's throughout, so a restart finds
// it free.
class ReservedPort : public HeldPort {
 public:
  ReservedPort() : HeldPort(true) {}
};

}  // namespace qv::test
