#include "platform/paths.h"

#include <sched.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(KnownFolders, MapTheDataHomeAndTheHomeFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> data, home;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}}, fs::path("/x/data"), fs::path("/home/a")},
      {{{"HOME", "/home/a"}}, fs::path("/home/a/.local/share"), fs::path("/home/a")},
      // A relative or empty XDG_DATA_HOME is ignored, as the base-directory rules say.
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/a"}}, fs::path("/home/a/.local/share"), fs::path("/home/a")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}}, fs::path("/home/a/.local/share"), fs::path("/home/a")},
      {{{"XDG_DATA_HOME", "/x/data"}}, fs::path("/x/data"), std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{{"HOME", ""}}, std::nullopt, std::nullopt},
      // Folder names are bytes: one in Latin-1 is used as it is.
      {{{"HOME", "/home/Jos\xe9"}}, fs::path("/home/Jos\xe9/.local/share"), fs::path("/home/Jos\xe9")},
      {{{"XDG_DATA_HOME", "/x/d\xe9"}, {"HOME", "/home/a"}}, fs::path("/x/d\xe9"), fs::path("/home/a")},
      // A relative HOME would put the data wherever the program was started.
      {{{"HOME", "home/a"}}, std::nullopt, std::nullopt},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "."}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const KnownFolders k = known_folders(env_of(c.env));
    EXPECT_EQ(k.local_app_data, c.data);
    EXPECT_EQ(k.app_data, c.data);
    EXPECT_EQ(k.user_profile, c.home);
    EXPECT_EQ(data_home(env_of(c.env)), c.data);
  }
}

TEST(KnownFolders, TheDataFolderLiesInTheRoamingFolder) {
  // A trailing "/" must not make the same folder look like two.
  const KnownFolders k = known_folders(env_of({{"XDG_DATA_HOME", "/x/data/"}}));
  ASSERT_TRUE(k.app_data);
  EXPECT_EQ((*k.app_data / kAppIdentifier).lexically_normal(), fs::path("/x/data/com.quenlivar.app"));
}

TEST(KnownFolders, TheDataFolderOrWhyThereIsNone) {
  // Folder names are bytes: one in Latin-1 is used as it is, like one in UTF-8.
  const std::pair<std::map<std::string, std::string>, std::string> used[] = {
      {{{"HOME", "/home/Jos\xc3\xa9"}}, "/home/Jos\xc3\xa9/.local/share/com.quenlivar.app"},
      {{{"HOME", "/home/Jos\xe9"}}, "/home/Jos\xe9/.local/share/com.quenlivar.app"},
      {{{"XDG_DATA_HOME", "/x/d\xe9"}, {"HOME", "/home/a"}}, "/x/d\xe9/com.quenlivar.app"},
  };
  for (const auto& [env, folder] : used) {
    auto data = resolve_app_data_dir(env_of(env));
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->native(), folder);
  }
  const std::map<std::string, std::string> refused[] = {
      {}, {{"HOME", ""}}, {{"HOME", "rel"}, {"XDG_DATA_HOME", "rel"}}, {{"HOME", "J\xe9"}}};
  for (const auto& env : refused) {
    auto none = resolve_app_data_dir(env_of(env));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Couldn't find your home folder: HOME is not set to an absolute path.");
  }
}

TEST(Computer, ReportsItsMemoryAndTheProgramsFolder) {
  auto bytes = physical_memory_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, 64ull << 20);
  const fs::path dir = executable_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(Computer, ReportsTheCoresThisProcessMayUseAndTheMemoryAvailable) {
  auto cores = usable_cores();
  ASSERT_TRUE(cores);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(*cores, static_cast<unsigned>(CPU_COUNT(&set)));
  // Held to one CPU on a thread of its own, as a CPU mask or a container would hold the program.
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cores(), 1u);
  }).join();

  auto available = available_memory_bytes();
  ASSERT_TRUE(available);
  EXPECT_GT(*available, 0u);
  EXPECT_LE(*available, *physical_memory_bytes());
}

TEST(Computer, ReadsMemAvailableFromTheKernelsTable) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       24576000 kB\nMemFree:        20000000 kB\nMemAvailable:   21474836 kB\nBuffers: 1 kB\n",
       uint64_t{21474836} * 1024},
      {"MemAvailable: 0 kB", 0},
      // Kernels before 3.14 write no such line: nothing is guessed.
      {"MemTotal:       24576000 kB\nMemFree:        20000000 kB\n", std::nullopt},
      {"MemAvailable:   12 MB\n", std::nullopt},
      {"MemAvailable:   kB\n", std::nullopt},
      {"MemAvailable:   99999999999999999999 kB\n", std::nullopt},
      {"XMemAvailable:   12 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_mem_available(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace qv
