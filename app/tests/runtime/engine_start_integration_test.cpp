#include "runtime/engine_start.h"

#include <gtest/gtest.h>

#include "app/tests/runtime/runtime_fixture.h"
#include "common/clock.h"
#include "core/engine_address.h"
#include "notes/engine_client.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/support/fake_release_server.h"
#include "tests/support/loopback_server.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Step;
using test::read_file;

const std::string kArchive = "ollama-linux-amd64.tar.zst";
const std::string kArchivePath = "/ollama/ollama/releases/latest/download/" + kArchive;

struct EngineStart : ::testing::Test {
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path roaming = dir / "xdg";
  fs::path data = roaming / "com.quenlivar.app";
  fs::path on_path = dir / "path";
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  test::FakeReleaseServer server;
  test::RefusingPort standard;
  test::ReservedPort own;  // where the engine we start listens
  EngineSlot slot;
  EngineAddress address;  // the program's lives in its state
  EngineStartOptions options;

  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(home);
    fs::create_directories(on_path);
    address.set_override(own.url());
    options.standard_url = standard.url();
    options.answer_timeout = 1s;
    options.answer_checks = 200;
    options.check_pause = 25ms;
    options.version_limit = 5s;
    options.env = test::env_of({{"HOME", home.string()},
                                {"XDG_DATA_HOME", roaming.string()},
                                {"PATH", on_path.string()},
                                {"QUENLIVAR_RELEASES_DOWNLOAD_URL", server.base()}});
    options.slot = &slot;
    options.address = &address;
  }
  void TearDown() override {
    stop_engine(slot);  // the exit step's routine
  }

  std::expected<void, std::string> run(const std::string& wanted = "qwen2.5:7b-instruct-q4_K_M") {
    return ensure_engine(shell, data, wanted, options);
  }
  std::string log() const { return read_file(data / "logs" / "quenlivar.log"); }
  std::optional<pid_t> stored_pid() {
    auto g = slot.child.lock();
    if (!g->has_value()) return std::nullopt;
    return (*g)->pid();
  }
  // The portable engine's archive: bin/ollama with its libraries under lib/ollama.
  void publish(const Json& scenario = Json::object(), bool with_program = true) {
    const fs::path tree = dir / "tree";
    if (with_program) test::place_fake_engine(tree / "bin", scenario);
    test::put_file(tree / "lib" / "ollama" / "libggml-base.so", "library");
    server.add_release("ollama/ollama", {"v0.14.0", {{kArchive, test::make_tar(tree, "--zstd", {"bin", "lib"})}}});
  }
};

TEST_F(EngineStart, AnEngineOnTheStandardPortIsAdopted) {
  test::LoopbackServer standard_engine;
  standard_engine.route("GET", "/api/tags", [](const test::HttpRequest&) {
    return test::HttpReply::text(200, R"({"models":[]})", "application/json");
  });
  options.standard_url = standard_engine.base();
  ASSERT_TRUE(run());
  EXPECT_EQ(address.base_url(), standard_engine.base());
  EXPECT_EQ(test::bootstrap_steps(*shell), (std::vector<Step>{{"engine", 100, ""}}));
  EXPECT_FALSE(stored_pid());
  EXPECT_NE(log().find("Using the Ollama server already running on this PC. Quenlivar will not stop it."),
            std::string::npos);
}

TEST_F(EngineStart, AStandardPortAnswering404IsNotAdoptedAndOurOwnEngineIsUsed) {
  test::LoopbackServer standard_engine;
  standard_engine.route("GET", "/api/tags", [](const test::HttpRequest&) { return test::HttpReply::text(404, "no"); });
  options.standard_url = standard_engine.base();
  fake::InProcessEngine ours;
  address.set_override(ours.url());
  ASSERT_TRUE(run());
  EXPECT_EQ(address.base_url(), ours.url());
  EXPECT_EQ(test::bootstrap_steps(*shell), (std::vector<Step>{{"engine", 100, ""}}));
  EXPECT_FALSE(stored_pid());
  EXPECT_NE(log().find("Quenlivar's engine is already answering on its own port."), std::string::npos);
}

// Any program may hold the standard port. One that answers 200 and then streams without end is
// adopted by its status, its body unread: the server gets no further than what the connection
// holds before the probe closes it.
TEST_F(EngineStart, AnEndlessAnswerOnTheStandardPortIsAdoptedUnread) {
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  test::LoopbackServer standard_engine;
  standard_engine.route("GET", "/api/tags", [sent](const test::HttpRequest&) { return test::HttpReply::endless(sent); });
  options.standard_url = standard_engine.base();
  ASSERT_TRUE(run());
  EXPECT_EQ(address.base_url(), standard_engine.base());
  standard_engine.stop();
  EXPECT_LT(sent->load(), uint64_t{32} << 20) << "the probe read the body";
}

// A standard port that trickles its answer (each wait short, the whole of it seconds long) is given
// up at the probe's deadline, and our own engine is used.
TEST_F(EngineStart, AProbeOfTheStandardPortEndsAtItsDeadline) {
  test::LoopbackServer standard_engine;
  standard_engine.route("GET", "/api/tags", [](const test::HttpRequest&) { return fake::trickled_tags(); });
  options.standard_url = standard_engine.base();
  options.standard_timeout = 300ms;
  fake::InProcessEngine ours;
  address.set_override(ours.url());
  ASSERT_TRUE(run());
  EXPECT_EQ(address.base_url(), ours.url());
  EXPECT_NE(log().find("Quenlivar's engine is already answering on its own port."), std::string::npos);
}

TEST_F(EngineStart, ProgramsThatFailOrHangTheirTestArePassedOver) {
  test::place_fake_engine(data / "ollama" / "runtime", {{"version", "fail"}});
  test::place_fake_engine(roaming / "Programs" / "Ollama" / "bin", {{"version", "hang"}});
  const fs::path good = test::place_fake_engine(roaming / "Other" / "ollama" / "runtime");
  test::place_fake_engine(on_path);
  options.version_limit = 300ms;
  ASSERT_TRUE(run());
  EXPECT_NE(log().find("Reusing Ollama already on this PC: " + good.string()), std::string::npos) << log();
  EXPECT_EQ(test::bootstrap_steps(*shell), (std::vector<Step>{{"engine", -1, "start"}}));
  EXPECT_TRUE(stored_pid());
  EXPECT_TRUE(engine_answers(address));
  EXPECT_EQ(server.http().requests().size(), 0u);
}

TEST_F(EngineStart, AFailingProgramOnPathLeadsToTheDownloadWhichNeedsAPublishedChecksum) {
  test::place_fake_engine(on_path, {{"version", "fail"}});
  // The release publishes its own checksum file, without a line for the archive.
  server.add_release("ollama/ollama", {"v0.14.0", {{kArchive, "archive"}, {"sha256sum.txt", "0000  ./other.tgz\n"}}});
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No published checksum was found for ollama-linux-amd64.tar.zst.");
  EXPECT_EQ(test::bootstrap_steps(*shell), (std::vector<Step>{{"engine", 0, ""}}));
  EXPECT_EQ(server.count(kArchivePath), 0u);
  EXPECT_FALSE(fs::exists(data / "ollama" / "runtime"));
  EXPECT_FALSE(stored_pid());
}

TEST_F(EngineStart, ThePortableEngineIsDownloadedCheckedUnpackedAndStarted) {
  publish();
  ASSERT_TRUE(run());
  EXPECT_EQ(test::bootstrap_steps(*shell, {kArchive}),
            (std::vector<Step>{{"engine", 0, ""}, {"engine", -2, "progress:" + kArchive}, {"engine", -1, "extract"},
                               {"engine", -1, "start"}}));
  const fs::path program = data / "ollama" / "runtime" / "bin" / "ollama";
  EXPECT_TRUE(fs::exists(data / "ollama" / "runtime" / "lib" / "ollama" / "libggml-base.so"));
  EXPECT_FALSE(fs::exists(data / "ollama" / "download" / kArchive));
  EXPECT_NE(log().find("Portable Ollama ready: " + program.string()), std::string::npos);
  EXPECT_NE(log().find("Model library: " + (data / "ollama" / "models").string()), std::string::npos);
  // It listens on our own address and keeps what it pulls in the chosen library.
  ASSERT_TRUE(pull_engine_model(address, "qwen2.5:7b-instruct-q4_K_M", [](uint32_t, bool) {}));
  EXPECT_TRUE(fs::exists(data / "ollama" / "models" / "manifests" / "registry.ollama.ai" / "library" / "qwen2.5" /
                         "7b-instruct-q4_K_M"));
  // The next start finds it in the runtime folder and downloads nothing.
  stop_engine(slot);
  shell = std::make_shared<test::FakeShell>(data);
  ASSERT_TRUE(run());
  EXPECT_EQ(server.count(kArchivePath), 1u);
  EXPECT_EQ(test::bootstrap_steps(*shell), (std::vector<Step>{{"engine", -1, "start"}}));
}

TEST_F(EngineStart, PortableFailures) {
  // A download that does not match the published checksum is never unpacked.
  publish();
  server.corrupt(kArchive);
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The download of ollama-linux-amd64.tar.zst did not match its published checksum.");
  EXPECT_FALSE(fs::exists(data / "ollama" / "runtime"));

  // An archive without the program, and one whose program fails its test; the archive then stays.
  struct Case {
    Json scenario;
    bool with_program;
    std::string text;
  };
  const Case cases[] = {
      {Json::object(), false, "The Ollama archive does not contain ollama.exe."},
      {{{"version", "fail"}}, true,
       "The extracted Ollama program did not start: " + (data / "ollama" / "runtime" / "bin" / "ollama").string()},
  };
  for (const auto& c : cases) {
    test::FakeReleaseServer fresh;
    options.env = test::env_of({{"PATH", on_path.string()}, {"QUENLIVAR_RELEASES_DOWNLOAD_URL", fresh.base()}});
    fs::remove_all(dir / "tree");
    const fs::path tree = dir / "tree";
    if (c.with_program) test::place_fake_engine(tree / "bin", c.scenario);
    test::put_file(tree / "lib" / "ollama" / "libggml-base.so", "library");
    fresh.add_release("ollama/ollama", {"v0.14.0", {{kArchive, test::make_tar(tree, "--zstd", {"."})}}});
    got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.text);
    EXPECT_TRUE(fs::exists(data / "ollama" / "download" / kArchive));
    EXPECT_FALSE(stored_pid());
  }
}

TEST_F(EngineStart, AStoredEngineThatStoppedAnsweringIsStoppedBeforeItsReplacementStarts) {
  // Our earlier engine still holds our port but answers nothing.
  const fs::path hung = test::place_fake_engine(dir / "hung", {{"never_answer", true}});
  SpawnOptions o;
  o.program = hung;
  o.args = {"serve"};
  o.own_process_group = true;
  o.env = environment_with({{"OLLAMA_HOST", own.host()}});
  auto old = Child::spawn(o);
  ASSERT_TRUE(old) << old.error();
  const pid_t old_pid = old->pid();
  test::wait_in_folder(dir / "hung", [&] { return fs::exists(dir / "hung" / "ollama.port"); }, test::deadline_in(10s));
  slot.child.lock()->emplace(std::move(*old));

  test::place_fake_engine(on_path);
  ASSERT_TRUE(run());
  EXPECT_TRUE(test::process_gone(old_pid));
  EXPECT_NE(stored_pid(), old_pid);
  EXPECT_TRUE(engine_answers(address));
}

TEST_F(EngineStart, AnEngineThatNeverAnswersFailsTheStartAndStaysStored) {
  test::place_fake_engine(on_path, {{"exit_at_once", true}});
  options.answer_checks = 3;
  options.check_pause = 10min;  // on a clock the test owns: the pauses are counted, not waited
  ManualClock clock;
  options.clock = &clock;
  const auto t0 = clock.steady_now();
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The local engine started but did not answer.");
  EXPECT_EQ(clock.steady_now() - t0, 3 * 10min) << "one pause after each check";
  EXPECT_TRUE(stored_pid());
}

// A program on our own port that trickles its answer is not our engine answering, neither before
// the start nor in the wait after it: each probe ends at its deadline.
TEST_F(EngineStart, ProbesOfOurOwnPortEndAtTheirDeadline) {
  test::LoopbackServer trickling;
  trickling.route("GET", "/api/tags", [](const test::HttpRequest&) { return fake::trickled_tags(); });
  address.set_override(trickling.base());
  test::place_fake_engine(on_path, {{"exit_at_once", true}});
  options.answer_timeout = 300ms;
  options.answer_checks = 2;
  ManualClock clock;  // the pauses are counted, not waited
  options.clock = &clock;
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The local engine started but did not answer.");
  EXPECT_EQ(log().find("Quenlivar's engine is already answering on its own port."), std::string::npos);
  EXPECT_EQ(trickling.count("GET", "/api/tags"), 3u) << "the probe before the start and the two after it";
}

// A program found through a link that leads out of its folder is never run, not even for its
// "--version" test: a link to a program elsewhere, a folder link, or our own folder replaced by a
// link; the search goes on to the download.
TEST_F(EngineStart, LinksLeadingOutOfAnEngineFolderAreNotFollowed) {
  const fs::path elsewhere = dir / "elsewhere";
  const fs::path ran = dir / "ran";
  test::put_file(elsewhere / "ollama", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(elsewhere / "ollama", fs::perms::owner_all);
  const fs::path runtime = data / "ollama" / "runtime";
  const std::pair<fs::path, fs::path> links[] = {
      {runtime / "ollama", elsewhere / "ollama"},
      {runtime / "bin", elsewhere},
      {runtime, elsewhere},
      {roaming / "Programs" / "Ollama" / "ollama", elsewhere / "ollama"},
  };
  for (const auto& [link, target] : links) {
    fs::remove_all(data / "ollama");
    fs::remove_all(roaming / "Programs");
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    auto got = run();
    ASSERT_FALSE(got) << link;
    EXPECT_TRUE(got.error().starts_with("Download was refused (404 Not Found)")) << got.error();
    EXPECT_FALSE(fs::exists(ran)) << link << " was followed";
    EXPECT_EQ(log().find("Reusing Ollama"), std::string::npos) << link;
    EXPECT_FALSE(stored_pid());
  }
}

TEST(EngineProgram, WorksOnlyWhenItEndsWellInTime) {
  test::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    test::put_file(dir / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir / name, fs::perms::owner_all);
    return dir / name;
  };
  EXPECT_TRUE(engine_program_works(script("ok", "[ \"$1\" = --version ] && exit 0; exit 5"), 5s));
  EXPECT_FALSE(engine_program_works(script("fails", "exit 1"), 5s));
  EXPECT_FALSE(engine_program_works(dir / "missing", 5s));
  test::put_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(engine_program_works(dir / "not-executable", 5s));

  // One that hangs, with a child of its own: both are gone once the limit has passed.
  const fs::path pids = dir / "pids";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine_program_works(script("hangs", "sleep 60 & echo $$ $! > '" + pids.string() + "'; wait"), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::istringstream in(read_file(pids));
  pid_t self = 0, child = 0;
  in >> self >> child;
  EXPECT_TRUE(test::process_gone(self));
  test::wait_process_end(child, test::deadline_in(10s));
  EXPECT_TRUE(test::process_ended(child)) << "the program's group is killed";
}

}  // namespace
}  // namespace qv
