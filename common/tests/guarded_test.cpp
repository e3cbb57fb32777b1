#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

TEST(Guarded, AHolderThatUnwindsBreaksTheLock) {
  Guarded<int> g(1);
  EXPECT_FALSE(g.lock().broken());
  try {
    auto l = g.lock();
    *l = 2;
    throw std::runtime_error("crash");
  } catch (const std::exception&) {
  }
  auto l = g.lock();
  EXPECT_TRUE(l.broken());
  EXPECT_EQ(*l, 2);  // the value is still there for holders that carry on
}

}  // namespace
}  // namespace qv
