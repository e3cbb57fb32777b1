/*
 * Integration tests for extract_archive, run against archives made by the real tar and zip or
 * written member by member through write_archive. The Extract fixture builds a small source tree
 * and an empty "outside" folder in a temporary directory, and dest() hands each case its own new
 * destination. Each test extracts and then checks one outcome: the unpacked contents, the owner,
 * the exact error text, size and count limits, or the final file modes. Every failing case must
 * also leave its destination empty, and hostile archives must not change "victim" or "outside".
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "app/tests/runtime/runtime_fixture.h"
#include "common/io_error.h"
#include "platform/process.h"
#include "runtime/archive.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using test::Member;
using test::write_archive;

// Archives are made by the real tools, in `cwd`.
void make(const fs::path& cwd, const std::string& program, std::vector<std::string> args) {
  // A fatal ASSERT here returns only from make, so the calling test keeps running after a failed
  // build and then fails on its own checks.
  auto found = find_in_path(program);
  ASSERT_TRUE(found) << program << " is installed by scripts/setup";
  SpawnOptions o;
  o.program = *found;
  o.args = std::move(args);
  o.cwd = cwd;
  // Two failures are kept apart: r being empty means the program could not be started, while a
  // non-zero status means it ran and failed, and its stderr is then shown.
  auto r = run_and_capture(o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->status.success()) << program << ": " << r->err;
}

// Missing parent folders are created first, so a deep path can be written with one call.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// Every path below `folder`, folders included.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  // Paths are relative to folder and sorted so a comparison does not depend on directory order; an
  // empty result means the folder holds nothing.
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().lexically_relative(folder));
  std::sort(out.begin(), out.end());
  return out;
}

mode_t process_umask() {
  // The umask can only be read by setting it: this call sets 022 and returns the old mask, and the
  // next call puts the old mask back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

class Extract : public ::testing::Test {
 protected:
  // Successful extractions must reproduce these two files; outside stays empty and is where the
  // hostile links point.
  void SetUp() override {
    put(src / "top" / "Release" / "whisper-cli", "program");
    put(src / "top" / "Release" / "libwhisper.so", "library");
    fs::create_directories(outside);
  }
  // A fresh destination folder.
  fs::path dest() {
    // ++n gives out1, out2 and so on, so no two cases in one test share a destination.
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
  // tar and zip run in src and write through "../", so the members are named "top/..." and the
  // archives land in dir.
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
  // The archive records uid and gid 4321, but the extracted file must belong to the user running
  // the test.
  make(src, "tar", {"--owner=4321", "--group=4321", "-cjf", "../owned.tar.bz2", "top"});
  fs::path d = dest();
  ASSERT_TRUE(extract_archive(dir / "owned.tar.bz2", d));
  struct stat st {};
  ASSERT_EQ(::stat((d / "top" / "Release" / "whisper-cli").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(Extract, FailuresOfTheUnpackersAreReported) {
  // Neither tar nor zip can read this file, so the error comes from reading the archive, before
  // any unpacker runs.
  put(dir / "garbage.bin", "neither tar nor zip\n");
  auto r = extract_archive(dir / "garbage.bin", dest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't extract the archive: it could not be read (")) << r.error();

  // Real archives that the stand-in unzip fails on as it is told.
  put(src / "exit" / "how", "exit 3\n");
  put(src / "signal" / "how", "signal 9\n");
  make(src / "exit", "zip", {"-0", "-q", "../../exit.zip", "how"});
  make(src / "signal", "zip", {"-0", "-q", "../../signal.zip", "how"});
  make(src, "zip", {"-q", "-r", "../a.zip", "top"});
  make(src, "tar", {"-cjf", "../a.tar.bz2", "top"});
  // tar places the program and "top/x", then cannot make a file below a file.
  write_archive(dir / "partway.tar.bz2", {{"top/Release/whisper-cli", AE_IFREG, "program"}, {"top/x", AE_IFREG, "a"},
                                          {"top/x/y", AE_IFREG, "b"}});
  // failing_tar is the system's false, which exits with status 1; the tools are given as {tar,
  // unzip}, and std::nullopt leaves that tool absent.
  const fs::path fake_unzip = test::fakes_dir() / "fake_unzip";
  const fs::path failing_tar = *find_in_path("false");
  struct Case {
    const char* archive;
    ArchiveTools tools;
    std::string error;  // empty: unpacked
  };
  const Case cases[] = {
      {"exit.zip", {std::nullopt, fake_unzip}, "Couldn't extract the archive (exit code: 3)."},
      {"signal.zip", {std::nullopt, fake_unzip}, "Couldn't extract the archive (signal: 9)."},
      {"exit.zip", {std::nullopt, dir / "missing-unzip"}, io_error_text(ENOENT)},
      {"exit.zip", {std::nullopt, std::nullopt}, io_error_text(ENOENT)},
      {"a.tar.bz2", {failing_tar, fake_unzip}, "Couldn't extract the archive (exit code: 1)."},
      {"a.tar.bz2", {std::nullopt, fake_unzip}, "Couldn't extract the archive: it could not be read (Unrecognized archive format)."},
      {"a.zip", {failing_tar, *find_in_path("unzip")}, ""},
      {"partway.tar.bz2", archive_tools(), "Couldn't extract the archive (exit code: 2)."},
  };
  for (const auto& c : cases) {
    const fs::path d = dest();
    auto got = extract_archive(dir / c.archive, d, c.tools);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.archive << ": " << got.error();
      EXPECT_EQ(read_file(d / "top" / "Release" / "whisper-cli"), "program");
    } else {
      ASSERT_FALSE(got) << c.archive;
      EXPECT_EQ(got.error(), c.error) << c.archive;
      // This holds even for partway.tar.bz2, so whatever tar wrote before it failed must be gone.
      EXPECT_EQ(tree(d), std::vector<std::string>{}) << c.archive << ": a failure leaves nothing";
    }
  }
}

TEST_F(Extract, HostileArchivesAreRefusedAndPlaceNothing) {
  // "../victim" and an absolute member, by the real tar.
  put(dir / "victim", "from the archive");
  // -P keeps the leading "../" and "/" in member names; victim is then rewritten to "mine", so any
  // extraction that reached it would fail the check on its contents.
  make(src, "tar", {"-P", "-cf", "../dotdot.tar", "../victim"});
  make(src, "tar", {"-P", "-cf", "../absolute.tar", (dir / "victim").string()});
  write_file(dir / "victim", "mine");
  // A folder linked outside, then a file through it.
  fs::create_directories(src / "mk" / "link");
  put(src / "mk" / "link" / "pwned", "pwned");
  fs::create_directories(src / "mk2");
  // The first member, "link", is a symlink to outside; -rf then appends "link/pwned" so that
  // member's path runs through it. The refusal names "link" itself.
  fs::create_directory_symlink(outside, src / "mk2" / "link");
  make(src / "mk2", "tar", {"-cf", "../../linkdir.tar", "link"});
  make(src / "mk", "tar", {"-rf", "../../linkdir.tar", "link/pwned"});
  // A program that is a link to a program of this computer.
  fs::create_directories(src / "mk3" / "top");
  // The member is an absolute symlink to a program outside the destination, under the name the
  // runtime expects for its program.
  fs::create_symlink("/usr/bin/id", src / "mk3" / "top" / "whisper-cli");
  make(src / "mk3", "tar", {"-cf", "../../idlink.tar", "top"});
  // A 10 GB file of holes, in an archive of a few KB.
  fs::create_directories(src / "sparse" / "model");
  write_file(src / "sparse" / "model" / "model.int8.onnx", "");
  // With -S the 10,000,000,000 bytes of holes are stored as sparse, which keeps the archive under
  // 100,000 bytes; 10,000,000,000 is above the default limit of 8 GiB (8,589,934,592 bytes).
  fs::resize_file(src / "sparse" / "model" / "model.int8.onnx", 10'000'000'000);
  make(src / "sparse", "tar", {"-S", "-cjf", "../../sparse.tar.bz2", "model"});
  ASSERT_LT(fs::file_size(dir / "sparse.tar.bz2"), 100'000u);
  // What libarchive writes as told.
  const Member file{"top/Release/whisper-cli", AE_IFREG, "program"};
  // As used here, a Member is {name, type, contents, symlink target, hard link target, mode}.
  write_archive(dir / "chardev.tar.bz2", {file, {"top/sda", AE_IFCHR}});
  write_archive(dir / "blockdev.tar.bz2", {file, {"top/sda", AE_IFBLK}});
  write_archive(dir / "fifo.tar.bz2", {file, {"top/pipe", AE_IFIFO}});
  write_archive(dir / "climb.tar.bz2", {file, {"top/../../victim", AE_IFREG, "x"}});
  write_archive(dir / "hardlink.tar.bz2", {file, {"top/shadow", AE_IFREG, "", "", "../victim"}});
  write_archive(dir / "linkout.tar.bz2", {file, {"top/escape", AE_IFLNK, "", "../../outside"}});
  write_archive(dir / "linkabs.tar.bz2", {file, {"top/passwd", AE_IFLNK, "", "/etc/passwd"}});
  // Each link on its own stays inside; followed one through the other, the second leads out.
  write_archive(dir / "linkchain.tar.bz2", {file, {"s", AE_IFLNK, "", "."}, {"t", AE_IFLNK, "", "s/s/s/.."}});
  // Links that each stay inside, and entries that pass through them, in either order.
  write_archive(dir / "chain.tar.bz2", {file, {"top/b", AE_IFLNK, "", ".."}, {"top/b/c", AE_IFLNK, "", ".."},
                                        {"top/b/c/pwned", AE_IFREG, "x"}});
  // Trace for chain: top/b -> ".." resolves to the destination, so top/b/c lands in the
  // destination, and its ".." leads to the folder above. The refusal therefore names top/b/c.
  write_archive(dir / "chain.zip", {file, {"top/b", AE_IFLNK, "", ".."}, {"top/b/c", AE_IFLNK, "", ".."}});
  // top/c comes before top/b. Read as text, "b/../.." from top stays inside, but once top/b ->
  // ".." is followed it resolves to the destination, and the next ".." goes above it.
  write_archive(dir / "through.tar.bz2", {file, {"top/c", AE_IFLNK, "", "b/../.."}, {"top/b", AE_IFLNK, "", ".."}});
  // top/deep/b -> "../.." stays inside, but h is a hard link to that link, placed at the top
  // level, where "../.." leads out.
  write_archive(dir / "hardlinktolink.tar.bz2", {file, {"top/deep/b", AE_IFLNK, "", "../.."}, {"h", AE_IFREG, "", "", "top/deep/b"}});
  write_archive(dir / "linkout.zip", {file, {"top/passwd", AE_IFLNK, "", "/etc/passwd"}});
  write_archive(dir / "climb.zip", {file, {"../victim", AE_IFREG, "x"}});

  // This is the message for an entry that is not a regular file, folder or link, or that resolves
  // outside the destination.
  auto refused = [](const std::string& entry) {
    return "Couldn't extract the archive: \"" + entry + "\" is not a regular file, folder or link inside its folder.";
  };
  const std::pair<const char*, std::string> cases[] = {
      {"dotdot.tar", refused("../victim")},
      {"absolute.tar", refused((dir / "victim").string())},
      {"linkdir.tar", refused("link")},
      {"idlink.tar", refused("top/whisper-cli")},
      {"sparse.tar.bz2", "Couldn't extract the archive: it would unpack to more than 8 GiB."},
      {"chardev.tar.bz2", refused("top/sda")},
      {"blockdev.tar.bz2", refused("top/sda")},
      {"fifo.tar.bz2", refused("top/pipe")},
      {"climb.tar.bz2", refused("top/../../victim")},
      {"hardlink.tar.bz2", refused("top/shadow")},
      {"linkout.tar.bz2", refused("top/escape")},
      {"linkabs.tar.bz2", refused("top/passwd")},
      {"linkchain.tar.bz2", refused("t")},
      {"chain.tar.bz2", refused("top/b/c")},
      {"chain.zip", refused("top/b/c")},
      {"through.tar.bz2", refused("top/c")},
      {"hardlinktolink.tar.bz2", refused("h")},
      {"linkout.zip", refused("top/passwd")},
      {"climb.zip", refused("../victim")},
  };
  for (const auto& [archive, error] : cases) {
    const fs::path d = dest();
    auto got = extract_archive(dir / archive, d);
    ASSERT_FALSE(got) << archive;
    EXPECT_EQ(got.error(), error) << archive;
    EXPECT_EQ(tree(d), std::vector<std::string>{}) << archive << ": nothing is placed";
    // For every case the file the archives aim at still holds "mine", and outside is still empty.
    EXPECT_EQ(read_file(dir / "victim"), "mine") << archive;
    EXPECT_TRUE(outside_untouched()) << archive;
  }
}

TEST_F(Extract, LimitsOfSizeAndCount) {
  // big holds 600 + 600 = 1200 bytes, above 1000; many holds 4 entries, above 3. fits holds
  // exactly 500 + 500 + 0 = 1000 bytes in 3 entries and is accepted, so both limits allow their
  // own value.
  write_archive(dir / "big.tar.bz2", {{"a", AE_IFREG, std::string(600, 'a')}, {"b", AE_IFREG, std::string(600, 'b')}});
  write_archive(dir / "many.zip", {{"a"}, {"b"}, {"c"}, {"d"}});
  write_archive(dir / "fits.zip", {{"a", AE_IFREG, std::string(500, 'a')}, {"b", AE_IFREG, std::string(500, 'b')}, {"c"}});
  const ArchiveLimits limits{1000, 3};
  const std::pair<const char*, std::string> cases[] = {
      {"big.tar.bz2", "Couldn't extract the archive: it would unpack to more than 1000 bytes."},
      {"many.zip", "Couldn't extract the archive: it holds more than 3 entries."},
      {"fits.zip", ""},
  };
  for (const auto& [archive, error] : cases) {
    const fs::path d = dest();
    auto got = extract_archive(dir / archive, d, archive_tools(), limits);
    if (error.empty()) {
      ASSERT_TRUE(got) << archive << ": " << got.error();
      EXPECT_EQ(tree(d), (std::vector<std::string>{"a", "b", "c"}));
    } else {
      ASSERT_FALSE(got) << archive;
      EXPECT_EQ(got.error(), error) << archive;
      EXPECT_EQ(tree(d), std::vector<std::string>{}) << archive;
    }
  }
}

TEST_F(Extract, RecordedModesAreCutByTheUmask) {
  const mode_t mask = process_umask();
  for (const char* archive : {"modes.tar.bz2", "modes.zip"}) {
    // With a umask of 022: top becomes 0755, tool becomes 0755 with its set-id bits dropped, data
    // becomes 0644, and locked becomes 0600 because owner read and write are always added.
    write_archive(dir / archive, {{"top", AE_IFDIR, "", "", "", 0777},
                                  {"top/tool", AE_IFREG, "#!/bin/sh\n", "", "", 06777},
                                  {"top/data", AE_IFREG, "x", "", "", 0666},
                                  {"top/locked", AE_IFREG, "x", "", "", 0}});
    const fs::path d = dest();
    ASSERT_TRUE(extract_archive(dir / archive, d)) << archive;
    auto mode = [&](const char* name) {
      struct stat st {};
      EXPECT_EQ(::stat((d / name).c_str(), &st), 0) << name;
      // The mask keeps the permission, set-id and sticky bits and drops the file type bits.
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("top"), (0777 & ~mask) | 0700) << archive;
    EXPECT_EQ(mode("top/tool"), (0777 & ~mask) | 0600) << archive << ": no set-id bits, nothing the umask forbids";
    EXPECT_EQ(mode("top/data"), (0666 & ~mask) | 0600) << archive;
    EXPECT_EQ(mode("top/locked"), 0600u) << archive << ": the owner can still read and replace it";
  }
}

}  // namespace
}  // namespace qv
