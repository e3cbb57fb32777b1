#pragma once
// Time as a parameter. Code that reads the time, sleeps or waits with a deadline does it through a
// Clock, which an options struct hands it (`Clock* clock`, the real clock by default), so a test
// can give it a ManualClock and move time on itself instead of sleeping and polling.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The date and time, for names and log lines.
  virtual WallTime now() = 0;
  // For intervals and deadlines: never goes back.
  virtual SteadyTime steady_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // With `lock` held on the mutex that guards what `ready` reads, and `cv` notified under it when
  // that changes: waits until ready() holds or steady_now() reaches `deadline`. Returns ready().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                          const std::function<bool()>& ready) = 0;
  // How long one wait on something this clock cannot wake (a descriptor, another process) may
  // last when `left` of this clock's time remains before the caller's deadline: all of it for the
  // real clock, a few milliseconds for one that only moves when a test moves it.
  virtual std::chrono::milliseconds poll_timeout(std::chrono::nanoseconds left) = 0;
};

// The system's clocks. It holds no state and lives as long as the process.
Clock& real_clock();

// A clock that moves only when a test moves it, from the wall time it is given and a steady time
// of its own. Deadlines are on that time line: a wait ends when it is woken as with the real clock
// (its `ready` holds) or when advance() reaches its deadline.
class ManualClock final : public Clock {
 public:
  // What sleep_for does: `advance` moves this clock on by the sleep and returns, so a test that
  // drives one object step by step never blocks; `wait` waits until advance() reaches the sleep's
  // end, so a test can hold a thread in its sleep and let it go.
  enum class Sleeps { advance, wait };

  explicit ManualClock(Sleeps sleeps = Sleeps::advance, WallTime wall = WallTime{});
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  ~ManualClock() override;

  WallTime now() override;
  SteadyTime steady_now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) override;
  std::chrono::milliseconds poll_timeout(std::chrono::nanoseconds left) override;

  // Moves both time lines on and wakes the waits whose deadline has come. Must not be called with
  // a mutex held that a wait on this clock uses (it takes that mutex to wake the wait).
  void advance(std::chrono::nanoseconds d);
  void set_sleeps(Sleeps sleeps);

  // Blocks, in real time, until at least `count` threads wait on this clock with a deadline at or
  // after `at` (sleepers count): true, or false when `limit` passes first. A test calls it before
  // it advances, so that the waits it means to end have begun.
  bool await_waiting(std::size_t count = 1, SteadyTime at = SteadyTime::min(),
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Waiter;

  std::atomic<Sleeps> sleeps_;
  std::mutex mutex_;  // guards what follows; never held while a waiter's own mutex is taken
  std::condition_variable waiters_changed_;
  WallTime wall_;
  SteadyTime steady_{};
  std::vector<std::shared_ptr<Waiter>> waiters_;  // whose deadline has not come yet
};

}  // namespace qv
