#include "platform/idle_cpus.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "common/files.h"
#include "platform/paths.h"

namespace qv {
namespace {

// Readings closer together than this are one: a caller that asks again at once gets the same.
constexpr std::chrono::milliseconds kSampleSpacing{10};

// user nice system idle iowait irq softirq steal: the later guest columns are already counted
// in user and nice. Kernels before 2.6.11 write only the first four, or five.
constexpr size_t kCountedColumns = 8;
constexpr size_t kFewestColumns = 4;
constexpr size_t kIdleColumn = 3, kIowaitColumn = 4;

// The CPU number of a "cpuN " line, or nullopt for any other line (the "cpu " line of all CPUs,
// "intr", "ctxt" and the like).
std::optional<unsigned> cpu_number(std::string_view& line) {
  if (!line.starts_with("cpu")) return std::nullopt;
  unsigned n = 0;
  const char* begin = line.data() + 3;
  const char* end = line.data() + line.size();
  const auto [rest, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || rest == end || *rest != ' ') return std::nullopt;
  line.remove_prefix(static_cast<size_t>(rest - line.data()));
  return n;
}

// Adds the counters of one line's columns to `sum`; false when they are malformed or would wrap.
bool add_columns(std::string_view columns, CpuTimes& sum) {
  std::array<uint64_t, kCountedColumns> values{};
  size_t read = 0;
  while (read < kCountedColumns) {
    while (!columns.empty() && columns.front() == ' ') columns.remove_prefix(1);
    if (columns.empty()) break;
    const auto [rest, ec] = std::from_chars(columns.data(), columns.data() + columns.size(), values[read]);
    if (ec != std::errc() || (rest != columns.data() + columns.size() && *rest != ' ')) return false;
    columns.remove_prefix(static_cast<size_t>(rest - columns.data()));
    ++read;
  }
  if (read < kFewestColumns) return false;
  uint64_t total = sum.total;
  for (uint64_t v : values)
    if (__builtin_add_overflow(total, v, &total)) return false;
  uint64_t idle = sum.idle;
  if (__builtin_add_overflow(idle, values[kIdleColumn], &idle) ||
      __builtin_add_overflow(idle, values[kIowaitColumn], &idle))
    return false;
  sum.idle = idle;
  sum.total = total;
  ++sum.cpus;
  return true;
}

// Whether `later` can be compared with `earlier`: the same CPUs, and counters that went on. A CPU
// taken offline or a changed CPU mask changes what the sums cover.
bool comparable(const CpuTimes& earlier, const CpuTimes& later) {
  return earlier.cpus == later.cpus && later.idle >= earlier.idle && later.total >= earlier.total &&
         later.total - earlier.total >= later.idle - earlier.idle;
}

}  // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat, const std::vector<unsigned>& cpus) {
  CpuTimes sum;
  for (size_t at = 0; at < proc_stat.size();) {
    const size_t end = std::min(proc_stat.find('\n', at), proc_stat.size());
    std::string_view line = proc_stat.substr(at, end - at);
    at = end + 1;
    const std::optional<unsigned> n = cpu_number(line);
    if (!n || !std::binary_search(cpus.begin(), cpus.end(), *n)) continue;
    if (!add_columns(line, sum)) return std::nullopt;
  }
  if (sum.cpus == 0) return std::nullopt;
  return sum;
}

std::optional<CpuTimes> read_cpu_times() {
  auto cpus = usable_cpu_ids();
  if (!cpus) return std::nullopt;
  // About 150 bytes a CPU besides a few lines of totals; the kernel reports its size as 0, so the
  // read goes to the end.
  auto text = read_file_at_most("/proc/stat", size_t{16} << 20);
  return text ? parse_cpu_times(*text, *cpus) : std::nullopt;
}

IdleCpuSampler::IdleCpuSampler(Options options) : options_(std::move(options)) {}

std::optional<IdleCpus> IdleCpuSampler::idle() {
  std::lock_guard lock(mutex_);
  const Clock::SteadyTime now = options_.clock->steady_now();
  if (samples_.empty() || now - samples_.back().at >= kSampleSpacing) {
    // Our own time first: it takes the longer to read, and the two then cover about the same span.
    const std::optional<OwnCpuTicks> own = options_.read_own ? options_.read_own() : std::nullopt;
    const std::optional<CpuTimes> times = own && options_.read ? options_.read() : std::nullopt;
    if (!times) {
      samples_.clear();
      return std::nullopt;
    }
    if (!samples_.empty() && (!comparable(samples_.back().times, *times) || samples_.back().own.era != own->era))
      samples_.clear();
    samples_.push_back({now, *times, *own});
  }
  while (samples_.size() > 1 && samples_.front().at + options_.longest < now) samples_.pop_front();

  const Sample& last = samples_.back();
  // The oldest one makes the longest span.
  const Sample& base = samples_.front();
  if (last.at - base.at < options_.shortest) return std::nullopt;
  const uint64_t total = last.times.total - base.times.total;
  if (total == 0) return std::nullopt;
  // A process of ours that left the tree without being waited for by it (one that gave itself
  // to another parent) takes its time away: then ours counts for nothing, as if other programs
  // had used it.
  const uint64_t own = last.own.ticks >= base.own.ticks ? last.own.ticks - base.own.ticks : 0;
  const uint64_t left = std::min(total, last.times.idle - base.times.idle + own);
  return IdleCpus{static_cast<double>(last.times.cpus) * static_cast<double>(left) / static_cast<double>(total),
                  base.at};
}

}  // namespace qv
