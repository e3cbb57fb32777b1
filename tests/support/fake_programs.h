#pragma once
// Fakes of external programs (tests/fakes/) installed for one test: a three-line /bin/sh wrapper
// under the real program's name points the fake at the test's scenario, so the folder a child's
// PATH or LD_LIBRARY_PATH names is the wrapper's, and no test calls setenv.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace qv::test {

// Writes <dir>/scenario.json with `rules` and the executable wrapper `wrapper` that runs
// build/tests/fakes/<fake> with it.
void install_fake(const std::filesystem::path& wrapper, const std::string& fake, const std::filesystem::path& dir,
                  const Json& rules);

// Replaces the rules of an installed fake.
void write_scenario(const std::filesystem::path& dir, const Json& rules);

// The calls logged in <dir>/calls.jsonl, oldest first.
std::vector<Json> fake_calls(const std::filesystem::path& dir);

// The process id of the first call logged in <dir>, once it has started; -1 when none has by
// `limit`.
pid_t first_fake_pid(const std::filesystem::path& dir, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qv::test
