/*
 * Runs PulseAudio callbacks either on the library's own thread or by polling on the caller's
 * thread. Both loops offer a wait that ends on a condition, a deadline or a cancel flag.
 * ThreadedLoop::wait sleeps on the threaded loop and uses a repeating timer to wake itself each
 * tick, so deadlines are checked even when the server is silent. PollLoop::wait runs the loop
 * itself in bounded steps. Both are called with the loop's lock held.
 */
#include "platform/pulse/main_loop.h"

#include <algorithm>
#include <memory>

namespace qv::pulse {

namespace {

// Wakes a threaded-loop waiter at least this often, so its deadline is checked
// even when the server sends nothing (pa_threaded_mainloop_wait itself has no timeout).
constexpr std::chrono::milliseconds kTick{20};

// Everything on_tick needs: the loop to signal and the API to re-arm the timer with. It lives on
// the waiter's stack, so the timer is freed before wait returns.
struct Ticker {
  pa_threaded_mainloop* m;
  pa_mainloop_api* api;
};

// Runs on the loop's thread with the lock held. It wakes every waiter, then re-arms itself kTick
// later, so the tick keeps firing until time_free.
void on_tick(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata) {
  auto* t = static_cast<Ticker*>(userdata);
  pa_threaded_mainloop_signal(t->m, 0);
  struct timeval next;
  pa_timeval_add(pa_gettimeofday(&next), std::chrono::microseconds(kTick).count());
  api->time_restart(e, &next);
}

}  // namespace

std::unique_ptr<ThreadedLoop> ThreadedLoop::start(Clock& clock) {
  pa_threaded_mainloop* m = pa_threaded_mainloop_new();
  if (!m) return nullptr;
  if (pa_threaded_mainloop_start(m) < 0) {
    pa_threaded_mainloop_free(m);
    return nullptr;
  }
  return std::unique_ptr<ThreadedLoop>(new ThreadedLoop(m, clock));
}

ThreadedLoop::~ThreadedLoop() {
  stop();
  pa_threaded_mainloop_free(m_);
}

void ThreadedLoop::stop() {
  // running_ stops the thread only once, since the destructor calls stop as well.
  if (running_) pa_threaded_mainloop_stop(m_);
  running_ = false;
}

pa_mainloop_api* ThreadedLoop::api() { return pa_threaded_mainloop_get_api(m_); }
void ThreadedLoop::lock() { pa_threaded_mainloop_lock(m_); }
void ThreadedLoop::unlock() { pa_threaded_mainloop_unlock(m_); }
void ThreadedLoop::notify() { pa_threaded_mainloop_signal(m_, 0); }

WaitEnd ThreadedLoop::wait(const std::function<bool()>& done, Clock::SteadyTime deadline,
                           const std::atomic<bool>* cancel) {
  // A condition that already holds returns before any timer is made.
  if (done()) return WaitEnd::done;
  Ticker ticker{m_, api()};
  struct timeval first;
  pa_timeval_add(pa_gettimeofday(&first), std::chrono::microseconds(kTick).count());
  pa_time_event* e = ticker.api->time_new(ticker.api, &first, on_tick, &ticker);
  WaitEnd end = WaitEnd::done;
  while (!done()) {
    if (cancel && cancel->load()) {
      end = WaitEnd::cancelled;
      break;
    }
    if (clock().steady_now() >= deadline) {
      end = WaitEnd::timed_out;
      break;
    }
    if (e) {
      // Releases the lock while blocked and retakes it on waking; a callback's notify() or the
      // tick ends it.
      pa_threaded_mainloop_wait(m_);
    } else {
      // No timer to wake us: look again after a short sleep, letting the loop run meanwhile.
      unlock();
      clock().sleep_for(std::chrono::milliseconds(5));
      lock();
    }
  }
  if (e) ticker.api->time_free(e);
  return end;
}

std::unique_ptr<PollLoop> PollLoop::create(Clock& clock) {
  pa_mainloop* m = pa_mainloop_new();
  if (!m) return nullptr;
  return std::unique_ptr<PollLoop>(new PollLoop(m, clock));
}

PollLoop::~PollLoop() { pa_mainloop_free(m_); }

pa_mainloop_api* PollLoop::api() { return pa_mainloop_get_api(m_); }

WaitEnd PollLoop::wait(const std::function<bool()>& done, Clock::SteadyTime deadline,
                       const std::atomic<bool>* cancel) {
  for (;;) {
    if (done()) return WaitEnd::done;
    if (cancel && cancel->load()) return WaitEnd::cancelled;
    auto now = clock().steady_now();
    if (now >= deadline) return WaitEnd::timed_out;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // E.g. 40 ms left with a 5 ms slice gives a 5000 µs step, unless the clock's own bound is
    // shorter. Small steps let cancel be seen within one slice.
    auto step = std::min<std::chrono::microseconds>({left, slice, clock().poll_timeout(left)});
    // A negative result from any of the three phases means the loop quit or failed.
    if (pa_mainloop_prepare(m_, static_cast<int>(step.count())) < 0) return WaitEnd::loop_failed;
    if (pa_mainloop_poll(m_) < 0) return WaitEnd::loop_failed;
    if (pa_mainloop_dispatch(m_) < 0) return WaitEnd::loop_failed;
  }
}

// A timeout of 0 makes iterate dispatch what is ready and return without blocking.
bool PollLoop::dispatch_pending() { return pa_mainloop_iterate(m_, 0, nullptr) >= 0; }

}  // namespace qv::pulse
