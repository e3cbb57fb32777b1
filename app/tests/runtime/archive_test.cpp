/*
 * These tests cover two things. find_extracted_file looks for a file by name below a folder,
 * ignoring case and going at most five levels deep. It takes a file in the folder itself before
 * any deeper one and only takes files whose real path stays inside the folder. find_file takes the
 * depth limit as an argument and follows any link. lies_inside compares resolved paths component
 * by component, so links and ".." cannot make an outside path count as inside.
 */
#include "runtime/archive.h"

#include <gtest/gtest.h>

#include "common/path_inside.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Creates the parent folders, writes a one-byte file and returns the path, so a test can keep it
// as the expected answer.
fs::path put(const fs::path& p) {
  fs::create_directories(p.parent_path());
  write_file(p, "x");
  return p;
}

TEST(FindFile, OwnFilesFirstLettersWithoutCaseAndFiveLevels) {
  test::TempDir dir;
  const fs::path top = dir / "top";
  // A same-named file one level down, so the test can show the folder's own file being preferred
  // over it.
  put(top / "aaa" / "whisper-cli");
  const fs::path own = put(top / "whisper-cli");
  // Counting the folder's own files as level one, deep.bin sits at level five and deeper.bin at
  // level six.
  put(top / "a" / "b" / "c" / "d" / "deep.bin");
  put(top / "a" / "b" / "c" / "d" / "e" / "deeper.bin");
  // A folder carrying a file's name must not count as a match.
  fs::create_directories(top / "ggml-base.bin");
  // This link points at a file inside the folder, so the inside check accepts it.
  fs::create_symlink(own, top / "a" / "linked");

  EXPECT_EQ(find_extracted_file(top, "WHISPER-CLI"), own) << "the folder's own file wins";
  EXPECT_EQ(find_extracted_file(top, "deep.bin"), top / "a" / "b" / "c" / "d" / "deep.bin");
  EXPECT_EQ(find_extracted_file(top, "deeper.bin"), std::nullopt) << "below the fifth level";
  EXPECT_EQ(find_file(top, "deeper.bin", 6), top / "a" / "b" / "c" / "d" / "e" / "deeper.bin");
  EXPECT_EQ(find_extracted_file(top, "ggml-base.bin"), std::nullopt) << "a folder is no hit";
  EXPECT_EQ(find_extracted_file(top, "linked"), top / "a" / "linked") << "a link to a file is followed";
  // A name that is only a prefix does not match; the whole name is compared.
  EXPECT_EQ(find_extracted_file(top, "whisper-cl"), std::nullopt);
  // With a depth of zero, not even the folder's own file is searched.
  EXPECT_EQ(find_file(top, "whisper-cli", 0), std::nullopt);
  EXPECT_EQ(find_extracted_file(dir / "missing", "whisper-cli"), std::nullopt);
}

TEST(FindFile, AnExtractedFileIsOnlyTakenFromInsideItsFolder) {
  test::TempDir dir;
  const fs::path top = dir / "top";
  const fs::path outside = put(dir / "outside" / "tool");
  put(dir / "outside" / "bin" / "helper");
  fs::create_directories(top / "a");
  // The file link points out of the folder and the folder link points at an outside bin, so
  // neither may be used.
  fs::create_symlink(outside, top / "tool");
  fs::create_symlink(dir / "outside" / "bin", top / "bin");
  // The real match sits two levels down, below where the outside link was met.
  const fs::path inner = put(top / "a" / "b" / "tool");

  EXPECT_EQ(find_extracted_file(top, "tool"), inner) << "a link out is passed over, the search goes on";
  EXPECT_EQ(find_extracted_file(top, "helper"), std::nullopt) << "a folder link out is not entered";
  EXPECT_EQ(find_file(top, "tool", 5), top / "tool") << "the plain search follows links";
}

TEST(LiesInside, RealPathsComparedByComponent) {
  test::TempDir dir;
  const fs::path folder = dir / "x";
  const fs::path inside = put(folder / "bin" / "tool");
  const fs::path outside = put(dir / "x2" / "tool");
  // Two links escape the folder (to a file and to a sibling folder) and one stays inside (alias
  // resolves to inside).
  fs::create_symlink(outside, folder / "bin" / "escape");
  fs::create_symlink(dir / "x2", folder / "dirlink");
  fs::create_symlink(inside, folder / "bin" / "alias");

  EXPECT_TRUE(lies_inside(folder, inside));
  EXPECT_TRUE(lies_inside(folder, folder / "bin" / "alias"));
  EXPECT_FALSE(lies_inside(folder, folder / "bin" / "escape"));
  EXPECT_FALSE(lies_inside(folder, folder / "dirlink" / "tool"));
  // The text "dir/x" is a prefix of "dir/x2", so only a comparison by component rejects this path.
  EXPECT_FALSE(lies_inside(folder, folder / ".." / "x2" / "tool")) << "a sibling sharing the prefix";
  // A path that does not exist is reported as not inside.
  EXPECT_FALSE(lies_inside(folder, folder / "missing"));
}

}  // namespace
}  // namespace qv
