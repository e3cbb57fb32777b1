#include "common/clock.h"

#include <algorithm>
#include <thread>

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The longest wait on a descriptor while a manual clock runs: a test's advance() is seen this soon.
constexpr milliseconds kManualPollSlice{2};

milliseconds whole_ms(nanoseconds left) {
  return left <= nanoseconds::zero() ? milliseconds::zero() : std::chrono::ceil<milliseconds>(left);
}

class RealClock final : public Clock {
 public:
  WallTime now() override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(nanoseconds d) override { std::this_thread::sleep_for(d); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
  milliseconds poll_timeout(nanoseconds left) override { return whole_ms(left); }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

// One thread in wait_until. advance() wakes it by notifying `cv` under `mutex`, which it may take
// only while `active` holds: the waiting thread clears that before it returns, and the mutex may
// be gone afterwards.
struct ManualClock::Waiter {
  std::mutex* mutex = nullptr;
  std::condition_variable* cv = nullptr;
  SteadyTime deadline;
  std::mutex gate;  // guards `active`; the waiting thread takes it only with `mutex` released
  bool active = true;
};

ManualClock::ManualClock(Sleeps sleeps, WallTime wall) : sleeps_(sleeps), wall_(wall) {}

ManualClock::~ManualClock() = default;

Clock::WallTime ManualClock::now() {
  std::lock_guard<std::mutex> g(mutex_);
  return wall_;
}

Clock::SteadyTime ManualClock::steady_now() {
  std::lock_guard<std::mutex> g(mutex_);
  return steady_;
}

void ManualClock::sleep_for(nanoseconds d) {
  if (sleeps_.load() == Sleeps::advance) return advance(d);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  wait_until(lock, cv, steady_now() + d, [] { return false; });
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                             const std::function<bool()>& ready) {
  for (;;) {
    if (ready()) return true;
    auto waiter = std::make_shared<Waiter>();
    waiter->mutex = lock.mutex();
    waiter->cv = &cv;
    waiter->deadline = deadline;
    {
      // Checked and listed under one lock: an advance() either came before (and is seen here) or
      // finds the waiter listed and wakes it once `lock` is released by the wait below.
      std::lock_guard<std::mutex> g(mutex_);
      if (steady_ >= deadline) return false;
      waiters_.push_back(waiter);
    }
    waiters_changed_.notify_all();
    cv.wait(lock);
    lock.unlock();
    {
      std::lock_guard<std::mutex> g(waiter->gate);
      waiter->active = false;
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      std::erase(waiters_, waiter);
    }
    lock.lock();
  }
}

milliseconds ManualClock::poll_timeout(nanoseconds left) { return std::min(whole_ms(left), kManualPollSlice); }

void ManualClock::advance(nanoseconds d) {
  if (d < nanoseconds::zero()) return;  // time never goes back
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard<std::mutex> g(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
      if (w->deadline > steady_) return false;
      due.push_back(w);
      return true;
    });
  }
  for (const auto& w : due) {
    std::lock_guard<std::mutex> gate(w->gate);
    if (!w->active) continue;
    std::lock_guard<std::mutex> own(*w->mutex);
    w->cv->notify_all();
  }
}

void ManualClock::set_sleeps(Sleeps sleeps) { sleeps_.store(sleeps); }

bool ManualClock::await_waiting(std::size_t count, SteadyTime at, milliseconds limit) {
  std::unique_lock<std::mutex> g(mutex_);
  return waiters_changed_.wait_for(g, limit, [&] {
    auto due_after = [&](const std::shared_ptr<Waiter>& w) { return w->deadline >= at; };
    return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(), due_after)) >= count;
  });
}

}  // namespace qv
