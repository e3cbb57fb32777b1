#pragma once
// The folders the asset scope's tests ask about: a data folder with a recording, a link that stays
// inside and one that leads out, a FIFO, a file outside, and a folder whose name only begins like
// the data folder's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/percent_encode.h"
#include "tests/support/test_support.h"

namespace qv::test {

struct AssetFolders : ::testing::Test {
  TempDir tmp;
  std::filesystem::path data = tmp / "com.quenlivar.app";
  std::filesystem::path wav = data / "recordings" / "a b.wav";

  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(data / "recordings");
    fs::create_directories(tmp / "com.quenlivar.app-x");
    write_file(wav, "RIFF0123456789");
    write_file(tmp / "com.quenlivar.app-x" / "s.wav", "RIFF");
    write_file(tmp / "outside.wav", "secret");
    fs::create_symlink(tmp / "outside.wav", data / "recordings" / "link.wav");
    fs::create_symlink(wav, data / "recordings" / "inner.wav");
    ::mkfifo((data / "recordings" / "fifo.wav").c_str(), 0600);
  }

  static std::string encode(const std::filesystem::path& path) { return percent_encode(path.string()); }
};

}  // namespace qv::test
