/*
 * Opens a loopback listening socket on a port the system picks, and runs an accept loop on its own
 * thread that polls the listener together with an eventfd. The destructor writes to that eventfd
 * to end the loop, then joins the thread. Each accepted connection goes to serve_ together with
 * the eventfd's descriptor. The loop never reads the eventfd, so once signalled it stays readable
 * for the loop and for any serve_ that polls it.
 */
#include "platform/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/io_error.h"
#include "platform/thread_start.h"

namespace qv {

std::expected<LoopbackListener, std::string> listen_on_loopback() {
  LoopbackListener l;
  l.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.socket) return std::unexpected(io_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address has port 0, so bind takes a free port; getsockname then reads back the
  // chosen one.
  if (::bind(l.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.socket.get(), 64) != 0 ||
      ::getsockname(l.socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(io_error_text(errno));
  l.port = ntohs(addr.sin_port);
  return l;
}

std::expected<std::unique_ptr<Acceptor>, std::string> Acceptor::start(UniqueFd listener, Serve serve) {
  std::unique_ptr<Acceptor> a(new Acceptor);
  a->listener_ = std::move(listener);
  a->serve_ = std::move(serve);
  a->wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!a->wake_) return std::unexpected(io_error_text(errno));
  // The thread holds a raw pointer to the acceptor. This is sound only because the destructor
  // joins the thread before the members go away.
  auto thread = start_thread([self = a.get()] { self->loop(); });
  if (!thread) return std::unexpected(thread.error());
  a->thread_ = std::move(*thread);
  return a;
}

Acceptor::~Acceptor() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void Acceptor::loop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Any poll error other than EINTR ends the thread quietly; the destructor still joins it.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal is checked before accepting, so stopping wins over a pending connection.
    if (fds[1].revents) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept4 leaves conn empty and the loop simply polls again.
    if (conn) serve_(std::move(conn), wake_.get());
  }
}

}  // namespace qv
