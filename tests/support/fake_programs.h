#pragma once
// Fakes of external programs (tests/fakes/) installed for one test: a three-line /bin/sh wrapper
// under the real program's name points the fake at the test's scenario, so the folder a child's
// PATH or LD_LIBRARY_PATH names is the wrapper's, and no test calls setenv.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/support/waits.h"

namespace qv::test {

// Writes <dir>/scenario.json with `rules` and the executable wrapper `wrapper` that runs
// build/tests/fakes/<fake> with it.
void install_fake(const std::filesystem::path& wrapper, const std::string& fake, const std::filesystem::path& dir,
                  const Json& rules);

// Replaces the rules of an installed fake.
void write_scenario(const std::filesystem::path& dir, const Json& rules);

// The calls logged in <dir>/calls.jsonl, oldest first, each with the "end_ns" its end logged when
// it ended through the fake's own exit (a call that was killed has none).
std::vector<Json> fake_calls(const std::filesystem::path& dir);

// When a program ran, on the steady clock in nanoseconds; no end: it never ended by itself.
struct RunSpan {
  int64_t start_ns = 0;
  std::optional<int64_t> end_ns;
};
// The spans of calls as fake_calls gives them.
std::vector<RunSpan> call_spans(const std::vector<Json>& calls);
// The most spans that cover one moment; a span without an end runs on for ever, and one that ends
// when another starts does not overlap it.
size_t most_at_once(const std::vector<RunSpan>& spans);

// The process id of the first call logged in <dir>, once it has started; -1 when none has by
// `limit`.
pid_t first_fake_pid(const std::filesystem::path& dir, std::chrono::milliseconds limit = std::chrono::seconds(20));

// How a run went whose program never ends by itself.
template <class Result>
struct HungRun {
  std::optional<Result> result;  // nullopt: the run had not ended 20 s after the program started
  std::chrono::steady_clock::duration took{};
  bool program_gone = false;  // within 5 s of the run's end
};

// Starts `run` on a thread of its own, waits until the fake logging its calls in `dir` has
// started, raises `stop` (when given) and waits for the run to end.
template <class Run>
auto run_with_hung_fake(const std::filesystem::path& dir, std::stop_source* stop, Run run) {
  HungRun<decltype(run())> out;
  const auto t0 = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, std::move(run));
  const pid_t pid = first_fake_pid(dir);
  if (stop) stop->request_stop();
  if (pid <= 0 || running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return out;
  out.result = running.get();
  out.took = std::chrono::steady_clock::now() - t0;
  out.program_gone = wait_process_end(pid, deadline_in(std::chrono::seconds(5)));
  return out;
}

}  // namespace qv::test
