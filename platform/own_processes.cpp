#include "platform/own_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <set>
#include <string>

#include "common/files.h"

namespace qv {
namespace {

// A stat line is a few hundred bytes; a children or statm text of a few processes fits too.
constexpr size_t kSmallFileBytes = 4096;
// How often a reading of the CPU time is taken again when children ended while it was read.
constexpr int kReadAttempts = 3;
// The processes a tool's memory is summed over: whisper-cli and the speaker tool start none, a
// wrapper a few; this only bounds a tool that keeps starting more.
constexpr size_t kMostToolProcesses = 256;

// Of /proc/PID/stat after the ")" that ends the command name: state, ppid, ... utime, stime,
// cutime, cstime (fields 3, 4, 14 to 17 of proc(5)).
constexpr size_t kParentField = 1, kUtimeField = 11, kFieldsNeeded = 15;

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole of a small /proc file; nullopt when it is gone, unreadable or longer than a small
// file can be (a list of children cut short could end in half a pid).
std::optional<std::string> read_small(const std::string& path) {
  auto text = read_file_at_most(path, kSmallFileBytes);
  return text ? std::optional(std::move(*text)) : std::nullopt;
}

std::optional<ProcessTimes> read_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_small(path);
  return text ? parse_process_stat(*text) : std::nullopt;
}

// Every process /proc lists whose stat can be read; nullopt when /proc cannot be listed.
std::optional<std::vector<ProcessTimes>> read_process_table() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<ProcessTimes> table;
  while (dirent* e = ::readdir(dir)) {
    const auto pid = number<pid_t>(e->d_name);
    if (!pid) continue;
    // One that ended since it was listed is gone from the table: its parent's reaped time, or the
    // check in read_own_cpu_ticks, accounts for it.
    if (auto times = read_stat(*pid)) table.push_back(*times);
  }
  ::closedir(dir);
  return table;
}

}  // namespace

std::optional<ProcessTimes> parse_process_stat(std::string_view stat) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || open == 0 ||
      stat[open - 1] != ' ')
    return std::nullopt;
  ProcessTimes times;
  const auto pid = number<pid_t>(stat.substr(0, open - 1));
  if (!pid || *pid <= 0) return std::nullopt;
  times.pid = *pid;

  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (fields.size() < kFieldsNeeded) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const auto parent = number<pid_t>(fields[kParentField]);
  const auto utime = number<uint64_t>(fields[kUtimeField]);
  const auto stime = number<uint64_t>(fields[kUtimeField + 1]);
  // Signed in the kernel's format, though never below 0.
  const auto cutime = number<int64_t>(fields[kUtimeField + 2]);
  const auto cstime = number<int64_t>(fields[kUtimeField + 3]);
  if (!parent || *parent < 0 || !utime || !stime || !cutime || !cstime || *cutime < 0 || *cstime < 0)
    return std::nullopt;
  times.parent = *parent;
  if (__builtin_add_overflow(*utime, *stime, &times.ticks) ||
      __builtin_add_overflow(static_cast<uint64_t>(*cutime), static_cast<uint64_t>(*cstime), &times.reaped_ticks))
    return std::nullopt;
  return times;
}

std::vector<ProcessTimes> process_tree(pid_t root, const std::vector<ProcessTimes>& table, pid_t left_out) {
  std::multimap<pid_t, const ProcessTimes*> by_parent;
  const ProcessTimes* top = nullptr;
  for (const auto& p : table) {
    if (p.pid == root) top = &p;
    by_parent.emplace(p.parent, &p);
  }
  std::vector<ProcessTimes> tree;
  if (!top) return tree;
  std::set<pid_t> seen{root};
  tree.push_back(*top);
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto [from, to] = by_parent.equal_range(tree[i].pid);
    for (auto it = from; it != to; ++it)
      if (it->second->pid != left_out && seen.insert(it->second->pid).second) tree.push_back(*it->second);
  }
  return tree;
}

uint64_t tree_ticks(const std::vector<ProcessTimes>& tree) {
  uint64_t sum = 0;
  for (const auto& p : tree) sum += p.ticks + p.reaped_ticks;
  return sum;
}

bool nothing_reaped(const std::vector<ProcessTimes>& first, const std::vector<ProcessTimes>& again) {
  if (first.size() != again.size()) return false;
  for (size_t i = 0; i < first.size(); ++i)
    if (first[i].pid != again[i].pid || first[i].parent != again[i].parent ||
        first[i].reaped_ticks != again[i].reaped_ticks)
      return false;
  return true;
}

std::optional<OwnCpuTicks> read_own_cpu_ticks(const std::function<LeftOut()>& left_out) {
  const pid_t self = ::getpid();
  const auto told = [&] { return left_out ? left_out() : LeftOut{}; };
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const LeftOut before = told();
    // Its whole time may land in ours at any moment.
    if (before.stopping > 0) return std::nullopt;
    auto table = read_process_table();
    if (!table) return std::nullopt;
    const std::vector<ProcessTimes> tree = process_tree(self, *table, before.pid);
    if (tree.empty()) return std::nullopt;
    // A child waited for between the reading of it and of its parent is counted twice or not at
    // all: the tree read once more shows it, and the reading is taken again. So is one read
    // while the child left out changed: it may have been left out of one and not the other.
    std::vector<ProcessTimes> again;
    for (const auto& p : tree)
      if (auto times = read_stat(p.pid)) again.push_back(*times);
    if (nothing_reaped(tree, again) && told() == before) return OwnCpuTicks{tree_ticks(again), before.changes};
  }
  return std::nullopt;
}

std::vector<pid_t> parse_pid_list(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    const size_t end = std::min(text.find_first_of(" \n"), text.size());
    if (auto pid = number<pid_t>(text.substr(0, end)); pid && *pid > 0) pids.push_back(*pid);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return pids;
}

std::optional<uint64_t> parse_resident_pages(std::string_view statm) {
  const size_t first = statm.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = statm.substr(first + 1);
  return number<uint64_t>(rest.substr(0, std::min(rest.find_first_of(" \n"), rest.size())));
}

std::optional<uint64_t> read_child_resident_bytes(pid_t pid) {
  const auto stat = read_stat(pid);
  if (!stat || stat->parent != ::getpid()) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  uint64_t pages = 0;
  std::vector<pid_t> tree{pid};
  std::set<pid_t> seen{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    const std::string proc = "/proc/" + std::to_string(tree[i]);
    // A process that ended meanwhile holds nothing any more.
    if (auto statm = read_small(proc + "/statm"))
      if (auto resident = parse_resident_pages(*statm)) pages += *resident;
    // The children of each of its threads. A child that starts or ends while this is read may be
    // missed: the run then counts for more, never for less.
    DIR* tasks = ::opendir((proc + "/task").c_str());
    if (tasks == nullptr) continue;
    while (dirent* e = ::readdir(tasks)) {
      if (!number<pid_t>(e->d_name)) continue;
      auto children = read_small(proc + "/task/" + e->d_name + "/children");
      if (!children) continue;
      for (pid_t child : parse_pid_list(*children))
        if (tree.size() < kMostToolProcesses && seen.insert(child).second) tree.push_back(child);
    }
    ::closedir(tasks);
  }
  return pages * static_cast<uint64_t>(page);
}

}  // namespace qv
