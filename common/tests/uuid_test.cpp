/*
 * Generates 100 identifiers and checks that each one has the lowercase version-4 layout, with 8,
 * 9, a or b opening the fourth group, and that none of them repeat.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace qv {
namespace {

TEST(Uuid, VersionFourLowerCase) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace qv
