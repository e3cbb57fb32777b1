#include "common/files.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qv {
namespace {

TEST(CreateFolder, GivesTheSystemsText) {
  test::TempDir tmp;
  EXPECT_TRUE(create_folder(tmp / "a" / "b" / "c"));
  EXPECT_TRUE(create_folder(tmp / "a" / "b"));
  test::write_file(tmp / "file", "x");
  auto r = create_folder(tmp / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST(WriteAll, WritesEveryByteAndGivesTheSystemsText) {
  test::TempDir tmp;
  const std::string big(1 << 20, 'x');
  {
    UniqueFd fd(::open((tmp / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(write_all(fd.get(), big));
    EXPECT_TRUE(close_checked(std::move(fd)));
  }
  EXPECT_EQ(test::read_file(tmp / "f"), big);
  UniqueFd read_only(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  auto r = write_all(read_only.get(), "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace qv
