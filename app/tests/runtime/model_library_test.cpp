#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/tests/runtime/runtime_fixture.h"
#include "runtime/engine_start.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::env_of;
using test::put_file;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A model in a library, as the engine keeps it: one manifest file per model and tag.
void add_model(const fs::path& library, const std::string& manifest) { put_file(library / "manifests" / manifest, "{}"); }

TEST(ModelLibrary, ListsNamesFromManifestPaths) {
  test::TempDir dir;
  const fs::path lib = dir / "lib";
  add_model(lib, "registry.ollama.ai/library/qwen2.5/7b-instruct-q4_K_M");
  add_model(lib, "registry.ollama.ai/someone/phi3/latest");
  add_model(lib, "hub.example/team/deep/model/v1");
  add_model(lib, "mirror/model/tag");                  // no dot: not a host, kept
  add_model(lib, "registry.ollama.ai/library/alone");  // only "library" and the tag: no name
  add_model(lib, "registry.ollama.ai/onlytag");        // one component left: no name
  add_model(lib, "toplevel");
  EXPECT_EQ(sorted(list_library_models(lib)),
            sorted({"qwen2.5:7b-instruct-q4_K_M", "someone/phi3:latest", "team/deep/model:v1", "mirror/model:tag"}));
  EXPECT_TRUE(list_library_models(dir / "missing").empty());
}

TEST(ModelLibrary, AFolderLinkLeadingBackUpEndsTheWalk) {
  test::TempDir dir;
  const fs::path lib = dir / "lib";
  add_model(lib, "registry.ollama.ai/library/llama3/8b");
  fs::create_directory_symlink("..", lib / "manifests" / "registry.ollama.ai" / "library" / "loop");
  fs::create_directory_symlink("../..", lib / "manifests" / "registry.ollama.ai" / "back");
  EXPECT_EQ(list_library_models(lib), std::vector<std::string>{"llama3:8b"});
}

TEST(ModelLibrary, OwnLibraryAlwaysQualifies) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  EXPECT_TRUE(is_model_library(data, data / "ollama" / "models"));
  EXPECT_TRUE(is_model_library(data, dir / "data/./ollama/models"));
  EXPECT_FALSE(is_model_library(data, dir / "other"));
  fs::create_directories(dir / "other" / "manifests");
  EXPECT_TRUE(is_model_library(data, dir / "other"));
}

// A user "A" whose data folder lies inside the roaming folder, so the own library
// is also reached through that folder's listing.
struct Choice : ::testing::Test {
  test::TempDir dir;
  fs::path home = dir / "A";
  fs::path roaming = home / "AppData";
  fs::path data = roaming / "com.quenlivar.app";
  fs::path own = data / "ollama" / "models";
  fs::path users = home / ".ollama" / "models";
  fs::path sibling = roaming / "other" / "ollama" / "models";
  EnvReader env = env_of({{"HOME", home.string()}, {"XDG_DATA_HOME", roaming.string() + "/"}});

  fs::path choose(const std::string& wanted) { return choose_model_library(data, wanted, env); }
};

TEST_F(Choice, LibrariesAreSortedAndTheOwnOneIsWalkedOnce) {
  fs::create_directories(own / "manifests");
  fs::create_directories(users / "manifests");
  fs::create_directories(roaming / "NoLibrary" / "ollama" / "models");
  add_model(sibling, "registry.ollama.ai/library/llama3/8b");
  // "." sorts before "A": the user's library first, then the roaming folder's two.
  EXPECT_EQ(model_libraries(data, env), (std::vector<fs::path>{users, own, sibling}));
}

TEST_F(Choice, WantedModelThenChatModelThenOwn) {
  const std::string wanted = "qwen2.5:7b-instruct-q4_K_M";
  // Only an embedding model in the user's library, the own one empty: the own one.
  add_model(users, "registry.ollama.ai/library/Nomic-Embed-Text/latest");
  EXPECT_EQ(choose(wanted), own);
  // A chat model there: the user's library.
  add_model(users, "registry.ollama.ai/library/llama3/8b");
  EXPECT_EQ(choose(wanted), users);
  // The wanted model (tag variant) in a sibling's library beats the chat model.
  add_model(sibling, "registry.ollama.ai/library/qwen2.5/7b-instruct-q4_K_M-extra");
  EXPECT_EQ(choose(wanted), sibling);
  // With the wanted one in two libraries, the first by path.
  add_model(own, "registry.ollama.ai/library/qwen2.5/7b-instruct-q4_K_M");
  EXPECT_EQ(choose(wanted), own);
}

TEST_F(Choice, WithoutKnownFoldersOnlyTheOwnLibraryIsLookedAt) {
  add_model(users, "registry.ollama.ai/library/llama3/8b");
  EXPECT_EQ(choose_model_library(data, "x", env_of({})), own);
}

// By default HOME is read as the bytes it is: a home folder named in Latin-1 still offers the
// user's own library.
TEST(ModelLibraryHome, AHomeNamedInLatin1IsLookedInAsItIs) {
  test::TempDir dir;
  const fs::path home = dir / "Jos\xe9", users = home / ".ollama" / "models";
  add_model(users, "registry.ollama.ai/library/llama3/8b");
  const auto saved_home = env_bytes("HOME"), saved_data_home = env_bytes("XDG_DATA_HOME");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  const fs::path chosen = choose_model_library(dir / "data", "llama3:8b");
  for (const auto& [name, value] : {std::pair{"HOME", saved_home}, std::pair{"XDG_DATA_HOME", saved_data_home}}) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  EXPECT_EQ(chosen, users);
}

TEST(EngineEnvironment, HostWithoutSchemeAndProgramFolderFirst) {
  struct Case {
    const char* base;
    std::optional<std::string> path;
    const char* host;
    const char* want_path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11435", "/usr/bin:/bin", "127.0.0.1:11435", "/e/bin:/usr/bin:/bin"},
      {"https://host:1234", "", "host:1234", "/e/bin:"},
      {"https://https://http://x:1", std::nullopt, "x:1", "/e/bin"},
      {"HTTP://upper:2", std::nullopt, "HTTP://upper:2", "/e/bin"},
  };
  for (const auto& c : cases) {
    auto env = engine_environment("/e/bin/ollama", "/lib/models", c.base, c.path);
    using Var = std::pair<std::string, std::string>;
    EXPECT_EQ(env, (std::vector<Var>{{"OLLAMA_HOST", c.host}, {"OLLAMA_MODELS", "/lib/models"}, {"PATH", c.want_path}}))
        << c.base;
  }
}

}  // namespace
}  // namespace qv
