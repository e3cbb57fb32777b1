#include "common/env.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Env, FolderNamesComeAsBytesAndTextsOnlyAsValidUtf8) {
  // A name of this test alone; the tests of this program run on one thread.
  constexpr const char* kName = "QV_ENV_TEST_VALUE";
  ::setenv(kName, "/home/Jos\xe9", 1);
  EXPECT_EQ(env_bytes(kName), "/home/Jos\xe9");
  EXPECT_EQ(env_text(kName), std::nullopt);
  ::setenv(kName, "/home/Jos\xc3\xa9", 1);
  EXPECT_EQ(env_bytes(kName), "/home/Jos\xc3\xa9");
  EXPECT_EQ(env_text(kName), "/home/Jos\xc3\xa9");
  ::unsetenv(kName);
  EXPECT_EQ(env_bytes(kName), std::nullopt);
  EXPECT_EQ(env_text(kName), std::nullopt);
}

}  // namespace
}  // namespace qv
