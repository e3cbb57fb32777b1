#pragma once
// A value under a mutex that remembers when a holder unwound with an exception. Such a lock is
// "broken": the next holder still gets the value, and decides whether to refuse with its own text
// ("Library lock failed." and the like) or carry on.
#include <exception>
#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
          exceptions_(o.exceptions_), broken_(o.broken_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    // Whether an earlier holder left the lock broken.
    bool broken() const { return broken_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class Guarded;
    explicit Lock(Guarded& g)
        : owner_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()), broken_(g.broken_) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool broken_;
  };

  Lock lock() { return Lock(*this); }

  // For tests and for holders that fail on purpose: mark the lock as a crashed holder would.
  void mark_broken() {
    std::lock_guard<std::mutex> g(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  T value_;
  bool broken_ = false;
};

}  // namespace qv
