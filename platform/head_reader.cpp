/*
 * Runs one poll thread that reads request heads from many connections and hands each finished
 * head, or a refusal status, to the callback. Other threads pass connections in through add(),
 * which queues them under the mutex and wakes the thread through the eventfd. Only the thread
 * touches the waiting queue, so that queue needs no lock. The destructor sets the stop flag, wakes
 * the thread through the same eventfd, and joins it before any member it reads is destroyed.
 */
#include "platform/head_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/io_error.h"
#include "platform/thread_start.h"

namespace qv {

std::expected<std::unique_ptr<HeadReader>, std::string> HeadReader::start(HeadReaderOptions options, OnHead on_head) {
  std::unique_ptr<HeadReader> r(new HeadReader);
  r->options_ = options;
  r->on_head_ = std::move(on_head);
  r->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake_) return std::unexpected(io_error_text(errno));
  // The thread holds a raw pointer, which stays valid because the destructor joins the thread
  // before the members go.
  auto thread = start_thread([self = r.get()] { self->loop(); });
  if (!thread) return std::unexpected(thread.error());
  r->thread_ = std::move(*thread);
  return r;
}

HeadReader::~HeadReader() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void HeadReader::add(UniqueFd connection) {
  {
    std::lock_guard<std::mutex> g(mu_);
    arrived_.push_back(std::move(connection));
  }
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool HeadReader::take_new() {
  std::uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::vector<UniqueFd> arrived;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    arrived.swap(arrived_);
  }
  // The whole batch gets one deadline, so waiting_ stays in rising deadline order and its front is
  // always the nearest deadline, as poll_timeout needs.
  const auto deadline = options_.clock->steady_now() + options_.head_limit;
  for (auto& fd : arrived) {
    // With max_waiting 64, a 65th connection pushes out the one that has waited longest rather
    // than being refused.
    if (waiting_.size() >= options_.max_waiting) waiting_.pop_front();
    waiting_.push_back({std::move(fd), {}, deadline});
  }
  return true;
}

void HeadReader::read_ready(Waiting& w) {
  char chunk[4096];
  const ssize_t n = ::recv(w.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    w.fd.reset();  // closed before its head was whole: nobody to answer
    return;
  }
  w.received.append(chunk, static_cast<std::size_t>(n));
  const std::size_t end = http_head_end(w.received);
  // Reading goes on until a blank line appears or 64 KiB pile up without one. One recv adds up to
  // 4096 bytes, so a head can end past the limit; it still gets 431.
  if (end == std::string::npos && w.received.size() < kMaxHttpHead) return;
  std::expected<HttpRequest, int> request = std::unexpected(431);
  if (end != std::string::npos && end <= kMaxHttpHead)
    request = parse_http_head(std::string_view(w.received).substr(0, end - 4));
  try {
    on_head_(std::move(w.fd), std::move(request));
  } catch (...) {
    // The connection is dropped; the others are still read.
  }
}

std::chrono::milliseconds HeadReader::poll_timeout() const {
  // A timeout of -1 makes poll wait on the wake descriptor with no time limit.
  if (waiting_.empty()) return std::chrono::milliseconds(-1);
  const auto left = waiting_.front().deadline - options_.clock->steady_now();
  return options_.clock->poll_timeout(std::max(left, Clock::SteadyTime::duration::zero()));
}

void HeadReader::loop() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, {wake_.get(), POLLIN, 0});
    for (const auto& w : waiting_) fds.push_back({w.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(poll_timeout().count())) < 0 && errno != EINTR) return;
    // Entry i of fds belongs to waiting_[i - 1]. New connections are taken only after the erase
    // below, so the queue does not change while these indices are in use.
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) read_ready(waiting_[i - 1]);
    // Whatever is answered, closed or past its deadline leaves; the rest keeps its place in line.
    const auto now = options_.clock->steady_now();
    std::erase_if(waiting_, [now](const Waiting& w) { return !w.fd || w.deadline <= now; });
    if (fds[0].revents != 0 && !take_new()) return;
  }
}

}  // namespace qv
