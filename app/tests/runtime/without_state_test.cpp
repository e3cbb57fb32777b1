/*
 * Checks that each preparation step, called with a shell whose setup never ran, returns its own
 * "not set up" error and leaves no trace: no data folder and no events. The cases run in order
 * against one shell, so the final checks cover all of them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "runtime/engine_start.h"
#include "runtime/local_runtime.h"
#include "runtime/runtime_preparation.h"
#include "runtime/speaker_tools.h"
#include "runtime/whisper_model_download.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A step reached before the setup step, with no lock, address or settings file of its own named,
// refuses instead of running without the program's one-at-a-time locks, and touches nothing.
TEST(WithoutState, EveryStepRefusesAndTouchesNothing) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  auto shell = std::make_shared<test::FakeShell>(data);
  struct Case {
    std::function<std::expected<void, std::string>()> run;
    const char* error;
  };
  const Case cases[] = {
      {[&] { return prepare_local_runtime(shell, data, true); },
       "Couldn't save the settings: the program is not set up."},
      {[&]() -> std::expected<void, std::string> {
         auto got = prepare_runtime(shell, data, "m", "small", false);
         if (!got) return std::unexpected(got.error());
         return {};
       },
       "Couldn't prepare the local tools: the program is not set up."},
      {[&] { return ensure_engine(shell, data, "m"); }, "Couldn't start the local engine: the program is not set up."},
      {[&] { return ensure_speaker_tools(shell, data); },
       "Couldn't install the speaker tools: the program is not set up."},
      {[&] { return download_whisper_model(shell, data, "small", RemoteSources{}); },
       "Couldn't download the Whisper model: the program is not set up."},
  };
  for (const auto& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // None of the steps may have created the data folder.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(shell->events().empty());
}

}  // namespace
}  // namespace qv
