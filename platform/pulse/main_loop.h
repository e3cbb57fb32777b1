#pragma once
// The two ways this program runs a PulseAudio main loop, behind one small interface so that the
// context and stream code does not care which one drives it:
//   ThreadedLoop: the library's own thread dispatches (the microphone: callbacks arrive on it);
//   PollLoop:     the owning thread dispatches by polling (the system-audio capture thread).
// Every wait has a deadline, on the loop's clock: a server that never answers must not block a
// recording for good.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <pulse/mainloop.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include "common/clock.h"

namespace qv::pulse {

// How long one step of opening a device may take before it fails with "Timeout".
inline constexpr std::chrono::milliseconds kDefaultStepTimeout{5000};

enum class WaitEnd { done, timed_out, cancelled, loop_failed };

class MainLoop {
 public:
  explicit MainLoop(Clock& clock) : clock_(clock) {}
  virtual ~MainLoop() = default;
  // The clock of every deadline given to wait(); the context and streams read it.
  Clock& clock() { return clock_; }
  virtual pa_mainloop_api* api() = 0;
  // Every pa_* call made outside the loop's own thread happens under this lock (a no-op for
  // PollLoop, whose owner is the only thread that touches it).
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // Called from library callbacks: something a waiter may be waiting for has changed.
  virtual void notify() = 0;
  // With the lock held: runs or waits for the loop until `done()` holds, the deadline passes or
  // `cancel` (when given) is set. `done` is evaluated under the lock.
  virtual WaitEnd wait(const std::function<bool()>& done, Clock::SteadyTime deadline,
                       const std::atomic<bool>* cancel = nullptr) = 0;

 private:
  Clock& clock_;
};

class LoopLock {
 public:
  explicit LoopLock(MainLoop& l) : loop_(l) { loop_.lock(); }
  ~LoopLock() { loop_.unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  MainLoop& loop_;
};

class ThreadedLoop final : public MainLoop {
 public:
  // Null when the library could not make or start the loop (out of memory, no thread).
  static std::unique_ptr<ThreadedLoop> start(Clock& clock = real_clock());
  ~ThreadedLoop() override;  // stops and frees; never call from the loop's own thread
  // Ends the loop's thread (without the lock held). Idempotent.
  void stop();
  ThreadedLoop(const ThreadedLoop&) = delete;
  ThreadedLoop& operator=(const ThreadedLoop&) = delete;

  pa_mainloop_api* api() override;
  void lock() override;
  void unlock() override;
  void notify() override;
  WaitEnd wait(const std::function<bool()>& done, Clock::SteadyTime deadline,
               const std::atomic<bool>* cancel = nullptr) override;

 private:
  ThreadedLoop(pa_threaded_mainloop* m, Clock& clock) : MainLoop(clock), m_(m) {}
  pa_threaded_mainloop* m_;
  bool running_ = true;
};

class PollLoop final : public MainLoop {
 public:
  static std::unique_ptr<PollLoop> create(Clock& clock = real_clock());
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  pa_mainloop_api* api() override;
  void lock() override {}
  void unlock() override {}
  void notify() override {}
  // Polls in slices of at most `slice`, so `cancel` is seen within one slice.
  WaitEnd wait(const std::function<bool()>& done, Clock::SteadyTime deadline,
               const std::atomic<bool>* cancel = nullptr) override;
  // Dispatches whatever is pending without blocking. False when the loop has quit or failed.
  bool dispatch_pending();

  std::chrono::milliseconds slice{5};

 private:
  PollLoop(pa_mainloop* m, Clock& clock) : MainLoop(clock), m_(m) {}
  pa_mainloop* m_;
};

}  // namespace qv::pulse
