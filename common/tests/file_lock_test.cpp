#include "common/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// What start-up makes of the file: "held", "taken" or the open's error text.
std::string start_up_sees(const fs::path& path) {
  auto claim = claim_unwritten(path);
  if (!claim) return claim.error();
  return *claim ? "taken" : "held";
}

TEST(FileLock, AFileIsLeftToItsWriterUntilTheWriterClosesIt) {
  test::TempDir tmp;
  const fs::path path = tmp / "out.wav";
  auto held = create_held(path);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(start_up_sees(path), "held");
  // A second descriptor of the same writer (a library or a child opening the file) holds it too.
  UniqueFd second(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  hold_while_writing(second.get());
  held->reset();
  EXPECT_EQ(start_up_sees(path), "held");
  second.reset();
  EXPECT_EQ(start_up_sees(path), "taken");

  {
    auto claimed = claim_unwritten(path);
    ASSERT_TRUE(claimed && *claimed);
    // While start-up holds it, so does nobody else.
    EXPECT_EQ(start_up_sees(path), "held");
  }
  EXPECT_EQ(create_held(path).error(), "File exists (os error 17)");
  EXPECT_EQ(start_up_sees(tmp / "missing"), "No such file or directory (os error 2)");
  fs::create_symlink(path, tmp / "link");
  EXPECT_EQ(start_up_sees(tmp / "link"), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace qv
