#include "tests/support/fake_programs.h"

#include <fstream>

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
  write_file(wrapper, "#!/bin/sh\nFAKE_SCENARIO='" + (dir / "scenario.json").string() +
                          "'; export FAKE_SCENARIO\nexec '" + (fakes_dir() / fake).string() + "' \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
}

std::vector<Json> fake_calls(const std::filesystem::path& dir) {
  std::vector<Json> calls;
  std::ifstream in(dir / "calls.jsonl");
  for (std::string line; std::getline(in, line);) calls.push_back(Json::parse(line));
  return calls;
}

pid_t first_fake_pid(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  const bool started = wait_in_folder(dir, [&] { return !fake_calls(dir).empty(); }, deadline_in(limit));
  return started ? fake_calls(dir).at(0)["pid"].get<pid_t>() : -1;
}

}  // namespace qv::test
