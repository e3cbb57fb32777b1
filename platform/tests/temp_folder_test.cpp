/*
 * Tests private_folder and private_temp_folder. A new folder is made under its parent with mode
 * 0700 and is returned again on a later call. An existing folder of ours is narrowed to 0700. A
 * symlink, a plain file or another user's folder is refused with the system's error text and left
 * as it was.
 */
#include "platform/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// lstat reads the link itself, not its target. The mask keeps the permission, setuid, setgid and
// sticky bits. A failed lstat leaves st zeroed, so the mode reads 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(TempFolder, CreatesAPrivateFolderAndReusesIt) {
  test::TempDir root;
  // The "deeper" parent does not exist yet, so this call also covers making missing parents.
  auto made = private_folder(root / "deeper", "quenlivar-x");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, root / "deeper" / "quenlivar-x");
  EXPECT_EQ(mode_of(*made), 0700u);
  auto again = private_folder(root / "deeper", "quenlivar-x");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *made);
}

TEST(TempFolder, AnOpenFolderOfOursIsClosedToOthers) {
  test::TempDir root;
  fs::create_directory(root / "quenlivar-x");
  ::chmod((root / "quenlivar-x").c_str(), 0777);
  ASSERT_TRUE(private_folder(root.path(), "quenlivar-x"));
  EXPECT_EQ(mode_of(root / "quenlivar-x"), 0700u);
}

TEST(TempFolder, RefusesWhatIsNotReallyOurFolder) {
  test::TempDir root;
  fs::create_directory(root / "elsewhere");
  ::chmod((root / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(root / "elsewhere", root / "planted-link");
  test::write_file(root / "planted-file", "x");
  // Both names exist before the call, so the refusal comes from what they are, not from their
  // absence.
  for (const char* name : {"planted-link", "planted-file"}) {
    auto r = private_folder(root.path(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  }
  // The link's target was not touched.
  EXPECT_EQ(mode_of(root / "elsewhere"), 0755u);
}

TEST(TempFolder, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root (CI runs as root)";
  test::TempDir root;
  fs::create_directory(root / "theirs");
  ::chmod((root / "theirs").c_str(), 0777);
  // Handing the folder to another uid needs root. Its 0777 mode stays, which shows it is refused
  // rather than narrowed.
  ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
  auto r = private_folder(root.path(), "theirs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Operation not permitted (os error 1)");
  EXPECT_EQ(mode_of(root / "theirs"), 0777u);
}

TEST(TempFolder, SystemTemporaryFolder) {
  // The pid in the name keeps test runs that happen at the same time apart. The folder is removed
  // afterwards.
  auto r = private_temp_folder("quenlivar-temp-folder-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->parent_path(), fs::temp_directory_path());
  fs::remove(*r);
}

}  // namespace
}  // namespace qv
