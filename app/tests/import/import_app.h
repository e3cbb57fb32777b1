#pragma once
// What the import command tests share: a data folder with a library, as the setup step leaves it,
// and a folder of files to import.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_state.h"
#include "core/library.h"
#include "core/meetings.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace qv::test {

struct ImportApp {
  TempDir data, files;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(data.path());
  std::unique_ptr<AppState> state;

  ImportApp() {
    auto db = open_library(data.path());
    if (!db) throw std::runtime_error(db.error());
    state = std::make_unique<AppState>(std::move(*db), shell, data.path());
  }
  std::string log() const { return read_file(data / "logs" / "quenlivar.log"); }
  std::vector<Meeting> meetings() {
    auto list = state->library.list(std::nullopt);
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<Meeting>{};
  }
  // What lies in `recordings`.
  // None while no import has got as far as making the folder.
  std::vector<std::filesystem::path> recordings() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(data / "recordings")) return out;
    for (const auto& e : std::filesystem::directory_iterator(data / "recordings")) out.push_back(e.path());
    return out;
  }
};

}  // namespace qv::test
