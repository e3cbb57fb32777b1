#include "core/transcription_turns.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/paths.h"

namespace qv {

namespace {

// The threads each whisper-cli run is started with.
constexpr unsigned kThreadsPerRun = 4;

}  // namespace

unsigned turns_allowed(unsigned cores, std::optional<uint64_t> memory_for_runs, uint64_t bytes_per_run) {
  uint64_t allowed = cores / kThreadsPerRun;
  if (memory_for_runs && bytes_per_run > 0) allowed = std::min(allowed, *memory_for_runs / bytes_per_run);
  return static_cast<unsigned>(std::max<uint64_t>(allowed, 1));
}

TranscriptionTurns::Readings TranscriptionTurns::system_readings() {
  Readings r;
  r.cores = [] { return usable_cores().value_or(std::thread::hardware_concurrency()); };
  r.available_memory = [] { return available_memory_bytes(); };
  return r;
}

TranscriptionTurns::TranscriptionTurns(Readings readings) : readings_(std::move(readings)) {}

TranscriptionTurns::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

TranscriptionTurns::Turn& TranscriptionTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

TranscriptionTurns::Turn::~Turn() { release(); }

void TranscriptionTurns::Turn::release() noexcept {
  TranscriptionTurns* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  {
    std::lock_guard lock(owner->mutex_);
    --owner->running_;
    owner->running_bytes_ -= bytes_;
  }
  owner->changed_.notify_all();
}

bool TranscriptionTurns::first_may_run() const {
  if (line_.empty()) return false;
  // What the running turns were counted for is theirs already: MemAvailable no longer holds it.
  std::optional<uint64_t> memory = readings_.available_memory();
  if (memory) *memory += running_bytes_;
  return running_ < turns_allowed(readings_.cores(), memory, line_.front().bytes);
}

TranscriptionTurns::Turn TranscriptionTurns::take(const std::stop_token& stop, uint64_t bytes_per_run) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return {};
  const auto me = line_.insert(line_.end(), Waiter{bytes_per_run});
  changed_.notify_all();
  bool mine = false;
  try {
    mine = changed_.wait(lock, stop, [&] { return me == line_.begin() && first_may_run(); });
  } catch (...) {
    line_.erase(me);
    lock.unlock();
    changed_.notify_all();
    throw;
  }
  // A stop that comes with the turn still wins: its meeting is gone.
  const bool taken = mine && !stop.stop_requested();
  line_.erase(me);
  if (taken) {
    ++running_;
    running_bytes_ += bytes_per_run;
  }
  lock.unlock();
  // The next in line may run too, or has moved up to the front.
  changed_.notify_all();
  return taken ? Turn(this, bytes_per_run) : Turn();
}

size_t TranscriptionTurns::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

size_t TranscriptionTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

bool TranscriptionTurns::await_waiting(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return line_.size() >= count; });
}

void TranscriptionTurns::replace_readings(Readings readings) {
  {
    std::lock_guard lock(mutex_);
    readings_ = std::move(readings);
  }
  changed_.notify_all();
}

}  // namespace qv
