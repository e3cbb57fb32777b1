#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/disk_faults.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

// For writes into folders that flush as they should.
void never_unflushed(const std::filesystem::path& folder, const std::string& reason) {
  ADD_FAILURE() << "the folder " << folder << " was not flushed: " << reason;
}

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

TEST(OpenRegularFile, RefusesAnythingElseWithoutWaiting) {
  test::TempDir tmp;
  const std::string big(200'000, 'a');
  test::write_file(tmp / "file", big);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait
  std::filesystem::create_directory(tmp / "folder");
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  const std::pair<std::string, std::string> refused[] = {{"fifo", "not a regular file"},
                                                         {"folder", "not a regular file"},
                                                         {"missing", "No such file or directory (os error 2)"}};
  for (const auto& [name, text] : refused) {
    auto r = open_regular_file(tmp / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(open_regular_file(tmp / "link", Links::refuse).error(), "Too many levels of symbolic links (os error 40)");
  auto linked = open_regular_file(tmp / "link");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(::fcntl(linked->get(), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";

  // The copy reads from the start through its own offset, so the descriptor's stays put.
  ASSERT_EQ(::lseek(linked->get(), 5, SEEK_SET), 5);
  EXPECT_TRUE(copy_file_contents(linked->get(), tmp / "copy"));
  EXPECT_EQ(test::read_file(tmp / "copy"), big);
  EXPECT_EQ(::lseek(linked->get(), 0, SEEK_CUR), 5);
  auto into_folder = copy_file_contents(linked->get(), tmp / "folder");
  ASSERT_FALSE(into_folder);
  EXPECT_EQ(into_folder.error(), "Is a directory (os error 21)");
}

TEST(ReadFileAtMost, WholeFilesUpToTheLimitAndNothingElse) {
  test::TempDir tmp;
  test::write_file(tmp / "ten", "0123456789");
  test::write_file(tmp / "empty", "");
  std::filesystem::create_symlink(tmp / "ten", tmp / "link");
  std::filesystem::create_symlink("/dev/zero", tmp / "zero");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  struct Row {
    const char* name;
    size_t limit;
    std::expected<std::string, BoundedReadError> want;
    Links links = Links::refuse;
  } rows[] = {
      {"ten", 10, "0123456789"},
      {"ten", 11, "0123456789"},
      {"ten", 9, std::unexpected(BoundedReadError::too_large)},
      {"ten", 0, std::unexpected(BoundedReadError::too_large)},
      {"empty", 0, ""},
      {"missing", 10, std::unexpected(BoundedReadError::unreadable)},
      {"link", 10, std::unexpected(BoundedReadError::unreadable)},
      {"link", 10, "0123456789", Links::follow},
      {"link", 9, std::unexpected(BoundedReadError::too_large), Links::follow},
      {"zero", 10, std::unexpected(BoundedReadError::unreadable), Links::follow},  // a device is no file
      {"fifo", 10, std::unexpected(BoundedReadError::unreadable), Links::follow},
      {"fifo", 10, std::unexpected(BoundedReadError::unreadable)},
      {".", 10, std::unexpected(BoundedReadError::unreadable)},
      // Its size says 0 while it holds more: the read itself stops past the limit.
      {"/proc/self/status", 100, std::unexpected(BoundedReadError::too_large)},
  };
  for (const Row& row : rows)
    EXPECT_EQ(read_file_at_most(tmp / row.name, row.limit, row.links), row.want) << row.name << " " << row.limit;
}

TEST(SyncFolder, FlushesAFolderAndNamesWhatIsNotOne) {
  test::TempDir tmp;
  EXPECT_TRUE(sync_folder(tmp.path()));
  test::write_file(tmp / "file", "x");
  EXPECT_EQ(sync_folder(tmp / "file"), std::unexpected(std::string("Not a directory (os error 20)")));
  EXPECT_EQ(sync_folder(tmp / "missing"), std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST(ReplaceFileWhole, TheFileIsNeverWrittenInPlace) {
  test::TempDir tmp;
  const auto path = tmp / "copy.md";
  test::write_file(path, "old text");
  // A crash leaves the old file as this reader finds it: it is only ever replaced, by a rename.
  UniqueFd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(replace_file_whole(path, "new", never_unflushed));
  char buf[16] = {};
  EXPECT_EQ(::pread(old.get(), buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "old text");
  EXPECT_EQ(test::read_file(path), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp / "copy.md.partial"));

  // What a crashed writer left under the partial name is written over.
  test::write_file(tmp / "copy.md.partial", "a longer leftover of a crashed write");
  ASSERT_TRUE(replace_file_whole(path, "newer", never_unflushed));
  EXPECT_EQ(test::read_file(path), "newer");
  EXPECT_FALSE(std::filesystem::exists(tmp / "copy.md.partial"));
}

// The rename is what commits: on a file system that cannot flush folders (fsync answers EINVAL)
// the new text is saved and the folder is handed to the caller, while a flush of the text itself
// that fails before the rename fails the write and keeps the old text.
TEST(ReplaceFileWhole, AFolderThatCannotBeFlushedIsToldNotFailed) {
  test::TempDir tmp;
  const auto path = tmp / "settings.json";
  test::write_file(path, "old");
  std::vector<std::pair<std::filesystem::path, std::string>> told;
  auto tell = [&](const std::filesystem::path& folder, const std::string& reason) {
    told.emplace_back(folder, reason);
  };
  {
    test::FoldersCannotBeFlushed folders;
    ASSERT_EQ(replace_file_whole(path, "new", tell), (std::expected<void, std::string>()));
    EXPECT_EQ(folders.answered(), 1);
  }
  EXPECT_EQ(test::read_file(path), "new");
  EXPECT_EQ(told, (decltype(told){{tmp.path(), "Invalid argument (os error 22)"}}));

  test::IoFault disk(test::IoCall::fsync, EIO, [](const test::OpenFile& f) { return !f.folder(); });
  EXPECT_EQ(replace_file_whole(path, "newer", tell), std::unexpected(std::string("Input/output error (os error 5)")));
  EXPECT_EQ(test::read_file(path), "new");
  EXPECT_FALSE(std::filesystem::exists(partial_path(path)));
  EXPECT_EQ(told.size(), 1u);
}

// What stands at the partial name and is no writer's file is cleared, never written through or
// waited on. Each write runs in a child, so one that would wait for ever fails the test.
TEST(ReplaceFileWhole, ClearsWhatIsNoWritersFileAtThePartialName) {
  namespace fs = std::filesystem;
  // Each plants its thing at `p`; what it answers stays open while the write runs.
  struct Case {
    const char* name;
    std::function<UniqueFd(const fs::path& p, const fs::path& outside)> plant;
  } cases[] = {
      {"a FIFO",
       [](const fs::path& p, const fs::path&) {
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return UniqueFd();
       }},
      {"a FIFO with a reader",  // the write end opens at once
       [](const fs::path& p, const fs::path&) {
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return UniqueFd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       }},
      {"a hard link to an outside file",
       [](const fs::path& p, const fs::path& o) {
         fs::create_hard_link(o, p);
         return UniqueFd();
       }},
      {"a link to an outside file",
       [](const fs::path& p, const fs::path& o) {
         fs::create_symlink(o, p);
         return UniqueFd();
       }},
      {"a link to nothing",
       [](const fs::path& p, const fs::path& o) {
         fs::create_symlink(o.string() + "-gone", p);
         return UniqueFd();
       }},
      {"a folder with a file in it",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p / "inner");
         test::write_file(p / "inner" / "file", "x");
         return UniqueFd();
       }},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const fs::path outside = tmp / "outside", path = tmp / "data" / "settings.json", partial = partial_path(path);
    fs::create_directory(tmp / "data");
    test::write_file(outside, "outside text");
    const UniqueFd held = c.plant(partial, outside);
    auto written = test::answer_in_child(
        [&] {
          auto r = replace_file_whole(path, "new", never_unflushed);
          return r ? std::string("written") : r.error();
        },
        test::deadline_in(std::chrono::seconds(20)));
    EXPECT_EQ(written, std::optional<std::string>("written")) << c.name;
    EXPECT_EQ(test::read_file(outside), "outside text") << c.name;
    struct stat st {};
    EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) << c.name;
    EXPECT_EQ(test::read_file(path), "new") << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial))) << c.name;
  }
}

TEST(ReplaceFileWhole, WritersOfOneFileTakeTurns) {
  test::TempDir tmp;
  const auto path = tmp / "settings.json";
  // Large enough that one write takes several system calls.
  const std::string a(1 << 20, 'a'), b((1 << 20) + 7, 'b');
  ASSERT_TRUE(replace_file_whole(path, a, never_unflushed));
  std::atomic<int> writing{2};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(replace_file_whole(path, text, never_unflushed));
    --writing;
  };
  std::thread first(writer, std::cref(a)), second(writer, std::cref(b));
  do {
    const std::string seen = test::read_file(path);
    EXPECT_TRUE(seen == a || seen == b) << "a reader met " << seen.size() << " mixed or partial bytes";
    if (seen != a && seen != b) break;
  } while (writing > 0);
  first.join();
  second.join();
  const std::string last = test::read_file(path);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_FALSE(std::filesystem::exists(tmp / "settings.json.partial"));
}

}  // namespace
}  // namespace qv
