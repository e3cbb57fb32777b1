#include "core/transcription_turns.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "platform/own_processes.h"
#include "platform/paths.h"

namespace qv {

namespace {

// The threads each whisper-cli run is started with.
constexpr unsigned kThreadsPerRun = 4;
// How far the idle CPUs may fall short of a run's threads: the desktop and the page take a few
// tenths of a CPU in short bursts, which the threads of two runs share without waiting long for
// each other; a busy thread of another program takes a whole CPU, for good.
constexpr double kIdleShortfall = 0.5;

// a + b, or the largest value when that would wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

unsigned turns_allowed(unsigned cores, std::optional<uint64_t> memory_for_runs, uint64_t bytes_per_run) {
  uint64_t allowed = cores / kThreadsPerRun;
  if (memory_for_runs && bytes_per_run > 0) allowed = std::min(allowed, *memory_for_runs / bytes_per_run);
  return static_cast<unsigned>(std::max<uint64_t>(allowed, 1));
}

TranscriptionTurns::Readings TranscriptionTurns::system_readings(Clock* clock, std::function<LeftOut()> left_out) {
  Readings r;
  r.cores = [] { return usable_cores().value_or(std::thread::hardware_concurrency()); };
  r.available_memory = [] { return available_memory_bytes(); };
  IdleCpuSampler::Options options;
  options.clock = clock;
  options.read_own = [left_out = std::move(left_out)] { return read_own_cpu_ticks(left_out); };
  auto sampler = std::make_shared<IdleCpuSampler>(options);
  r.idle_cpus = [sampler] { return sampler->idle(); };
  r.tool_memory = read_child_resident_bytes;
  return r;
}

TranscriptionTurns::TranscriptionTurns(Readings readings, TurnTiming timing)
    : readings_(std::move(readings)), timing_(timing) {}

TranscriptionTurns::~TranscriptionTurns() {
  std::lock_guard lock(mutex_);
  if (line_.empty() && admitted_.empty()) return;
  // Whatever still holds one will reach into this object after its end.
  std::fprintf(stderr, "Transcription turns ended with places or turns still held: %zu in line, %zu holding a turn.\n",
               line_.size(), admitted_.size());
}

TranscriptionTurns::Turn::Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

TranscriptionTurns::Turn& TranscriptionTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

TranscriptionTurns::Turn::~Turn() { release(); }

void TranscriptionTurns::Turn::release() noexcept {
  TranscriptionTurns* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  {
    std::lock_guard lock(owner->mutex_);
    if (auto it = owner->admitted_.find(id_); it != owner->admitted_.end()) {
      owner->running_bytes_ -= std::min(owner->running_bytes_, it->second.bytes);
      owner->admitted_.erase(it);
    }
    // The last run of the batch is done: the next one is weighed against a new reading.
    if (owner->admitted_.empty()) {
      owner->running_bytes_ = 0;
      owner->memory_at_start_.reset();
    }
    owner->changed();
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

void TranscriptionTurns::Turn::tool(std::optional<pid_t> pid) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  if (auto it = owner_->admitted_.find(id_); it != owner_->admitted_.end()) it->second.tool = pid;
}

void TranscriptionTurns::Place::give_up() noexcept {
  TranscriptionTurns* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  {
    std::lock_guard lock(owner->mutex_);
    owner->line_.erase(at_);
    owner->changed();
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

TranscriptionTurns::Verdict TranscriptionTurns::weigh_first() const {
  if (line_.empty() || !line_.front().asked) return Verdict::wait;
  const uint64_t bytes = line_.front().bytes;
  if (admitted_.size() >= turns_allowed(readings_.cores(), std::nullopt, bytes)) return Verdict::wait;
  // Never fewer than one at a time.
  if (admitted_.empty()) return Verdict::run;
  // What the batch's first reading leaves once the runs holding a turn have all they were counted
  // for, whether they have loaded it yet or not. Differences, never sums: nothing wraps. This
  // changes only when a turn is given back.
  if (memory_at_start_ && (running_bytes_ > *memory_at_start_ || bytes > *memory_at_start_ - running_bytes_))
    return Verdict::wait;
  return memory_holds(bytes) && cpus_hold() ? Verdict::run : Verdict::wait_for_readings;
}

bool TranscriptionTurns::memory_holds(uint64_t bytes) const {
  // With the memory unknown when the batch began, the cores alone decide.
  if (!memory_at_start_) return true;
  const std::optional<uint64_t> available = readings_.available_memory();
  if (!available) return true;
  // What the runs holding a turn will still take: the part of their count that their tools do not
  // hold yet. What they hold is gone from the reading already, as is what other programs took.
  uint64_t lacking = 0;
  for (const auto& [id, run] : admitted_) {
    const std::optional<uint64_t> held =
        run.tool && readings_.tool_memory ? readings_.tool_memory(*run.tool) : std::nullopt;
    lacking = saturating_add(lacking, run.bytes - std::min(run.bytes, held.value_or(0)));
  }
  return lacking <= *available && bytes <= *available - lacking;
}

bool TranscriptionTurns::cpus_hold() const {
  if (!readings_.idle_cpus) return true;
  // Every run holding a turn counts with its threads, whatever it does this moment: the reading
  // shows only what other programs leave, never the runs themselves.
  const std::optional<IdleCpus> idle = readings_.idle_cpus();
  return idle && idle->cpus + kIdleShortfall >= static_cast<double>(kThreadsPerRun * (admitted_.size() + 1));
}

TranscriptionTurns::Turn TranscriptionTurns::take(const std::stop_token& stop, uint64_t bytes_per_run, Place place) {
  // A place of another line holds nothing here.
  if (place.owner_ != this) place = {};
  std::unique_lock lock(mutex_);
  // From here the place is this call's to erase.
  const bool kept = std::exchange(place.owner_, nullptr) != nullptr;
  const auto leave = [&](std::list<Waiter>::iterator me) {
    line_.erase(me);
    changed();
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
  changed();
  changed_.notify_all();
  std::optional<uint64_t> id;
  try {
    for (;;) {
      const Verdict verdict = me == line_.begin() ? weigh_first() : Verdict::wait;
      // A stop that comes with the turn still wins: its meeting is gone.
      if (stop.stop_requested()) break;
      if (verdict == Verdict::run) {
        id = next_id_++;
        break;
      }
      const uint64_t seen = changes_;
      const auto moved = [&] { return changes_ != seen; };
      if (verdict == Verdict::wait_for_readings) changed_.wait_for(lock, stop, timing_.reweigh, moved);
      else changed_.wait(lock, stop, moved);
    }
    if (id) {
      // The reading the rest of the batch is weighed against.
      if (admitted_.empty()) memory_at_start_ = readings_.available_memory();
      admitted_.emplace(*id, Admitted{bytes_per_run, std::nullopt});
      running_bytes_ = saturating_add(running_bytes_, bytes_per_run);
    }
  } catch (...) {
    leave(me);
    throw;
  }
  // The next in line may run too, or has moved up to the front.
  leave(me);
  return id ? Turn(this, *id) : Turn();
}

size_t TranscriptionTurns::running() const {
  std::lock_guard lock(mutex_);
  return admitted_.size();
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
    changed();
  }
  changed_.notify_all();
}

}  // namespace qv
