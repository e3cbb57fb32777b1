#pragma once
// The two ways a run of an outside program that never ends must still end, shared by the tests of
// the Whisper run and of speaker separation.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "tests/support/fake_programs.h"
#include "transcribe/run_bound.h"

namespace qv::test {

struct HungRunCase {
  const char* name;
  bool stop;       // asked to stop once the program runs; otherwise left to its bound
  RunBound bound;
  std::string error;
};

// Stopped under the program's own bound; and past a bound of 100 ms plus twice the test
// recording's 100 ms.
inline std::vector<HungRunCase> hung_run_cases(RunBound product_bound, std::string stopped, std::string too_long) {
  using namespace std::chrono_literals;
  return {{"stopped", true, product_bound, std::move(stopped)},
          {"past its bound", false, {100ms, 2}, std::move(too_long)}};
}

// The run ended with the case's text, not before its bound, and took its program with it.
template <class Result>
void expect_ended_as(const HungRun<Result>& hung, const HungRunCase& c) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(hung.result) << "still running";
  EXPECT_EQ(*hung.result, std::unexpected(c.error));
  EXPECT_GE(hung.took, c.stop ? 0ms : 300ms);
  EXPECT_TRUE(hung.program_gone);
}

}  // namespace qv::test
