/*
 * Sets up fake programs for tests and reads back what they recorded. install_fake writes the
 * scenario rules into a folder, plus a shell wrapper that hands the fake that scenario. fake_calls
 * joins the records in calls.jsonl and ends.jsonl. call_spans turns them into time spans, and
 * most_at_once counts the greatest overlap among those spans.
 */
#include "tests/support/fake_programs.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "tests/support/test_support.h"
#include "tests/support/waits.h"

namespace qv::test {

void write_scenario(const std::filesystem::path& dir, const Json& rules) {
  write_file(dir / "scenario.json", rules.dump());
}

void install_fake(const std::filesystem::path& wrapper, const std::string& fake, const std::filesystem::path& dir,
                  const Json& rules) {
  write_scenario(dir, rules);
  std::filesystem::create_directories(wrapper.parent_path());
  // The wrapper exports FAKE_SCENARIO with the scenario's path and execs the fake with its own
  // arguments, so code under test runs the fake under the wrapper's name.
  write_file(wrapper, "#!/bin/sh\nFAKE_SCENARIO='" + (dir / "scenario.json").string() +
                          "'; export FAKE_SCENARIO\nexec '" + (fakes_dir() / fake).string() + "' \"$@\"\n");
  // owner_all leaves only the owner's read, write and execute bits, enough to run the wrapper.
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
}

std::vector<Json> fake_calls(const std::filesystem::path& dir) {
  std::vector<Json> calls;
  std::ifstream in(dir / "calls.jsonl");
  for (std::string line; std::getline(in, line);) calls.push_back(Json::parse(line));
  std::ifstream ends(dir / "ends.jsonl");
  // Each end line names its call by index. An index past the calls read is dropped, and a call
  // without an end line has no end_ns.
  for (std::string line; std::getline(ends, line);) {
    const Json end = Json::parse(line);
    const size_t index = end["index"].get<size_t>();
    if (index < calls.size()) calls[index]["end_ns"] = end["end_ns"];
  }
  return calls;
}

std::vector<RunSpan> call_spans(const std::vector<Json>& calls) {
  std::vector<RunSpan> spans;
  for (const auto& c : calls) {
    RunSpan span{c["start_ns"].get<int64_t>(), std::nullopt};
    if (c.contains("end_ns")) span.end_ns = c["end_ns"].get<int64_t>();
    spans.push_back(span);
  }
  return spans;
}

size_t most_at_once(const std::vector<RunSpan>& spans) {
  // +1 at each start, -1 at each end; at one moment the ends come first.
  std::vector<std::pair<int64_t, int>> steps;
  for (const auto& s : spans) {
    steps.emplace_back(s.start_ns, 1);
    if (s.end_ns) steps.emplace_back(*s.end_ns, -1);
  }
  // Pairs sort by time, then -1 before +1. So spans [0,10] and [10,20] give
  // (0,+1),(10,-1),(10,+1),(20,-1) and a most of 1. A span without an end is never counted down.
  std::sort(steps.begin(), steps.end());
  size_t now = 0, most = 0;
  for (const auto& [at, step] : steps) {
    now = step > 0 ? now + 1 : now - 1;
    most = std::max(most, now);
  }
  return most;
}

pid_t first_fake_pid(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  // Waits until calls.jsonl holds a call or the limit passes, giving -1 if none came.
  const bool started = wait_in_folder(dir, [&] { return !fake_calls(dir).empty(); }, deadline_in(limit));
  return started ? fake_calls(dir).at(0)["pid"].get<pid_t>() : -1;
}

}  // namespace qv::test
