#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/io_error.h"
#include "platform/process.h"
#include "runtime/archive.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Archives are made by the real tools, in `cwd`.
void make(const fs::path& cwd, const std::string& program, std::vector<std::string> args) {
  auto found = find_in_path(program);
  ASSERT_TRUE(found) << program << " is installed by scripts/setup";
  SpawnOptions o;
  o.program = *found;
  o.args = std::move(args);
  o.cwd = cwd;
  auto r = run_and_capture(o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status.success()) << program << ": " << r->err;
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    put(src / "top" / "Release" / "whisper-cli", "program");
    put(src / "top" / "Release" / "libwhisper.so", "library");
    fs::create_directories(outside);
  }
  // A fresh destination folder.
  fs::path dest() {
    fs::path d = dir / ("out" + std::to_string(++n));
    fs::create_directories(d);
    return d;
  }
  bool outside_untouched() const { return fs::is_empty(outside); }

  test::TempDir dir;
  fs::path src = dir / "src";
  fs::path outside = dir / "outside";
  int n = 0;
};

TEST_F(Extract, TarUnpacksBzip2AndZstdAndUnzipTakesTheZip) {
  make(src, "tar", {"-cjf", "../a.tar.bz2", "top"});
  make(src, "tar", {"--zstd", "-cf", "../a.tar.zst", "top"});
  make(src, "zip", {"-q", "-r", "../a.zip", "top"});
  for (const char* archive : {"a.tar.bz2", "a.tar.zst", "a.zip"}) {
    fs::path d = dest();
    auto r = extract_archive(dir / archive, d);
    ASSERT_TRUE(r) << archive << ": " << r.error();
    EXPECT_EQ(read_file(d / "top" / "Release" / "whisper-cli"), "program") << archive;
    EXPECT_EQ(read_file(d / "top" / "Release" / "libwhisper.so"), "library") << archive;
  }
}

TEST_F(Extract, TheArchivesOwnersAreNotRestored) {
  make(src, "tar", {"--owner=4321", "--group=4321", "-cjf", "../owned.tar.bz2", "top"});
  fs::path d = dest();
  ASSERT_TRUE(extract_archive(dir / "owned.tar.bz2", d));
  struct stat st {};
  ASSERT_EQ(::stat((d / "top" / "Release" / "whisper-cli").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(Extract, FailuresOfTheFallbackAreReported) {
  put(dir / "garbage.bin", "neither tar nor zip\n");
  auto r = extract_archive(dir / "garbage.bin", dest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't extract the archive (exit code: ")) << r.error();

  const fs::path fake_unzip = test::fakes_dir() / "fake_unzip";
  put(dir / "exit.bin", "exit 3\n");
  put(dir / "signal.bin", "signal 9\n");
  const ArchiveTools no_tar{std::nullopt, fake_unzip};
  EXPECT_EQ(extract_archive(dir / "exit.bin", dest(), no_tar).error(), "Couldn't extract the archive (exit code: 3).");
  EXPECT_EQ(extract_archive(dir / "signal.bin", dest(), no_tar).error(), "Couldn't extract the archive (signal: 9).");
  EXPECT_EQ(extract_archive(dir / "exit.bin", dest(), {std::nullopt, dir / "missing-unzip"}).error(),
            io_error_text(ENOENT));
  EXPECT_EQ(extract_archive(dir / "exit.bin", dest(), {std::nullopt, std::nullopt}).error(), io_error_text(ENOENT));
}

TEST_F(Extract, HostileArchivesLeaveNothingOutside) {
  // "../victim" and an absolute member.
  put(dir / "victim", "from the archive");
  make(src, "tar", {"-P", "-cf", "../dotdot.tar", "../victim"});
  make(src, "tar", {"-P", "-cf", "../absolute.tar", (dir / "victim").string()});
  write_file(dir / "victim", "mine");
  // A folder linked outside, then a file through it.
  fs::create_directories(src / "mk" / "link");
  put(src / "mk" / "link" / "pwned", "pwned");
  fs::create_directories(src / "mk2");
  fs::create_directory_symlink(outside, src / "mk2" / "link");
  make(src / "mk2", "tar", {"-cf", "../../linkdir.tar", "link"});
  make(src / "mk", "tar", {"-rf", "../../linkdir.tar", "link/pwned"});
  // A program that is a link to a program of this computer.
  fs::create_directories(src / "mk3" / "top");
  fs::create_symlink("/usr/bin/id", src / "mk3" / "top" / "whisper-cli");
  make(src / "mk3", "tar", {"-cf", "../../idlink.tar", "top"});

  for (const char* archive : {"dotdot.tar", "absolute.tar", "linkdir.tar", "idlink.tar"}) {
    fs::path d = dest();
    (void)extract_archive(dir / archive, d);
    EXPECT_EQ(read_file(dir / "victim"), "mine") << archive;
    EXPECT_TRUE(outside_untouched()) << archive;
    if (std::string(archive) == "idlink.tar") {
      auto found = find_extracted_file(d, "whisper-cli");
      ASSERT_TRUE(found);
      EXPECT_FALSE(lies_inside(d, *found)) << "the link leads out of the extraction folder";
    }
  }
}

}  // namespace
}  // namespace qv
