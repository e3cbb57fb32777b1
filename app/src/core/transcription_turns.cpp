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
    owner->running_bytes_ -= std::min(owner->running_bytes_, bytes_);
    // The last run of the batch is done: the next one is weighed against a new reading.
    if (owner->running_ == 0) {
      owner->running_bytes_ = 0;
      owner->memory_at_start_.reset();
    }
  }
  owner->changed_.notify_all();
}

TranscriptionTurns::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), at_(other.at_) {}

TranscriptionTurns::Place& TranscriptionTurns::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    give_up();
    owner_ = std::exchange(other.owner_, nullptr);
    at_ = other.at_;
  }
  return *this;
}

TranscriptionTurns::Place::~Place() { give_up(); }

void TranscriptionTurns::Place::give_up() noexcept {
  TranscriptionTurns* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  {
    std::lock_guard lock(owner->mutex_);
    owner->line_.erase(at_);
  }
  owner->changed_.notify_all();
}

TranscriptionTurns::Place TranscriptionTurns::keep_place() {
  std::lock_guard lock(mutex_);
  return Place(this, line_.insert(line_.end(), Waiter{}));
}

size_t TranscriptionTurns::asked() const {
  return static_cast<size_t>(std::count_if(line_.begin(), line_.end(), [](const Waiter& w) { return w.asked; }));
}

bool TranscriptionTurns::first_may_run() const {
  if (line_.empty() || !line_.front().asked) return false;
  const uint64_t bytes = line_.front().bytes;
  if (running_ >= turns_allowed(readings_.cores(), std::nullopt, bytes)) return false;
  // Never fewer than one at a time, and with the memory unknown the cores alone decide.
  if (running_ == 0 || !memory_at_start_) return true;
  // What the batch's first reading leaves once the runs holding a turn have all they were counted
  // for, whether they have loaded it yet or not. Differences, never sums: nothing wraps.
  if (running_bytes_ > *memory_at_start_ || bytes > *memory_at_start_ - running_bytes_) return false;
  // Memory that other programs took meanwhile, or that the runs took beyond their count, is gone.
  const std::optional<uint64_t> now = readings_.available_memory();
  return !now || bytes <= *now;
}

TranscriptionTurns::Turn TranscriptionTurns::take(const std::stop_token& stop, uint64_t bytes_per_run, Place place) {
  // A place of another line holds nothing here.
  if (place.owner_ != this) place = {};
  std::unique_lock lock(mutex_);
  // From here the place is this call's to erase.
  const bool kept = std::exchange(place.owner_, nullptr) != nullptr;
  const auto leave = [&](std::list<Waiter>::iterator me) {
    line_.erase(me);
    lock.unlock();
    changed_.notify_all();
  };
  if (stop.stop_requested()) {
    if (kept) leave(place.at_);
    return {};
  }
  const auto me = kept ? place.at_ : line_.insert(line_.end(), Waiter{});
  me->asked = true;
  me->bytes = bytes_per_run;
  changed_.notify_all();
  bool taken = false;
  try {
    const bool mine = changed_.wait(lock, stop, [&] { return me == line_.begin() && first_may_run(); });
    // A stop that comes with the turn still wins: its meeting is gone.
    taken = mine && !stop.stop_requested();
    // The reading the rest of the batch is weighed against.
    if (taken && running_ == 0) memory_at_start_ = readings_.available_memory();
  } catch (...) {
    leave(me);
    throw;
  }
  if (taken) {
    ++running_;
    running_bytes_ += std::min(bytes_per_run, UINT64_MAX - running_bytes_);
  }
  // The next in line may run too, or has moved up to the front.
  leave(me);
  return taken ? Turn(this, bytes_per_run) : Turn();
}

size_t TranscriptionTurns::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

size_t TranscriptionTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return asked();
}

size_t TranscriptionTurns::places() const {
  std::lock_guard lock(mutex_);
  return line_.size() - asked();
}

bool TranscriptionTurns::await_waiting(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return asked() >= count; });
}

void TranscriptionTurns::replace_readings(Readings readings) {
  {
    std::lock_guard lock(mutex_);
    readings_ = std::move(readings);
  }
  changed_.notify_all();
}

}  // namespace qv
