#include "runtime/runtime_preparation.h"

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/tests/runtime/runtime_fixture.h"
#include "core/engine_address.h"
#include "tests/support/fake_release_server.h"
#include "tests/support/loopback_server.h"
#include "transcribe/whisper_tool.h"
#include "runtime/whisper_model_download.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeAsset;
using test::Step;
using test::put_file;
using test::read_file;

// The tag after the colon becomes the last folder of the manifest path checked after the first
// full run: library/qwen2.5/7b-instruct-q4_K_M.
const std::string kNotesModel = "qwen2.5:7b-instruct-q4_K_M";
const std::string kWhisperAsset = "whisper-bin-linux-x64.tar.bz2";
const std::string kEngineArchive = "ollama-linux-amd64.tar.zst";
// The Whisper release listing path on the fake API server; counting its requests shows how many
// lookups a run made.
const std::string kListingPath = "/repos/ggml-org/whisper.cpp/releases";
// Model paths are the repo URL from QUENLIVAR_WHISPER_MODEL_REPO_URL followed by /resolve/main/
// and the file name.
const std::string kSmallPath = "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin";
const std::string kBasePath = "/ggerganov/whisper.cpp/resolve/main/ggml-base.bin";

// An engine answering on our own address whose listing and pull a test scripts: the model is
// listed from the start, or once a pull (which never says "success") has come.
struct ScriptedEngine {
  // The routes capture this, so the object must stay where it was built while the server runs.
  explicit ScriptedEngine(bool listed_from_start, bool listed_after_pull) {
    listed = listed_from_start;
    server.route("GET", "/api/tags", [this](const test::HttpRequest&) {
      // Listed gives one entry named kNotesModel; otherwise the models array is empty.
      std::string models = listed ? R"({"name":")" + kNotesModel + R"(","size":1})" : "";
      return test::HttpReply::text(200, R"({"models":[)" + models + "]}", "application/json");
    });
    // The pull streams two ndjson lines and never a "success" status, so whether the model counts
    // as present rests only on the listing that follows.
    server.route("POST", "/api/pull", [this, listed_after_pull](const test::HttpRequest&) {
      // Once the model is listed it stays listed, even if a later pull would not list it.
      listed = listed || listed_after_pull;
      return test::HttpReply::text(200, R"({"status":"pulling manifest"})" "\n"
                                        R"({"status":"pulling","total":10,"completed":5})" "\n",
                                   "application/x-ndjson");
    });
  }
  // Atomic because the pull handler writes it and the tags handler reads it, both on server
  // threads.
  std::atomic<bool> listed;
  test::LoopbackServer server;
};

struct Preparation : ::testing::Test {
  test::TempDir dir;
  // The data folder sits under the XDG_DATA_HOME that environment() sets.
  fs::path data = dir / "xdg" / "com.quenlivar.app";
  fs::path program_dir = dir / "program";
  // Tests replace the shell to start a fresh record of events for the next run.
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  test::FakeReleaseServer server;
  // Connections to the engine's standard address are refused, so no engine is found there.
  test::RefusingPort standard;
  test::ReservedPort own;  // where the engine we start listens
  EngineSlot engine;
  RuntimeLocks locks;  // the program's live in its state, one per data folder
  EngineAddress address;
  PreparationOptions options;
  // 1000001 bytes, one more than the 1000000 that the limit test below shows still gets fetched
  // again.
  std::string model = test::filler(1000001, 'm');

  void SetUp() override {
    fs::create_directories(data);
    // The recorder check only looks for this file, so it can be empty.
    put_file(program_dir / "quenlivar-recorder", "");  // only its presence counts
    options.env = environment();
    options.program_dir = program_dir;
    options.engine.standard_url = standard.url();
    options.engine.answer_timeout = 1s;
    // 200 checks 25 ms apart give an engine about 5 s to start answering.
    options.engine.answer_checks = 200;
    options.engine.check_pause = 25ms;
    options.engine.env = options.env;
    // The slot, locks and address are fixture members, so they outlive every run() that points at
    // them.
    options.engine.slot = &engine;
    options.locks = &locks;
    options.engine.address = &address;
    // The engine a run starts listens on the reserved port, not on the standard address.
    address.set_override(own.url());
  }
  void TearDown() override {
    stop_engine(engine);  // the exit step's routine
  }
  EnvReader environment(std::map<std::string, std::string> more = {}) {
    // PATH names a folder that is never created, so no program is found on the search path; the
    // three URL variables send every release, download and model request to the fake server.
    std::map<std::string, std::string> vars = {{"HOME", (dir / "home").string()},
                                               {"XDG_DATA_HOME", (dir / "xdg").string()},
                                               {"PATH", (dir / "nothing").string()},
                                               {"QUENLIVAR_RELEASES_API_URL", server.base()},
                                               {"QUENLIVAR_RELEASES_DOWNLOAD_URL", server.base()},
                                               {"QUENLIVAR_WHISPER_MODEL_REPO_URL", server.base() + "/ggerganov/whisper.cpp"}};
    // Entries in `more` replace defaults with the same name.
    for (auto& [name, value] : more) vars[name] = value;
    return test::env_of(vars);
  }

  // By default no notes model is prepared and the small Whisper model is chosen.
  std::expected<PreparedRuntime, std::string> run(bool notes = false, const std::string& whisper = "small") {
    return prepare_runtime(shell, data, kNotesModel, whisper, notes, options);
  }
  // With the default 1000001 bytes the model counts as in place, so a run needs no download.
  void prepared(size_t model_bytes = 1000001) {
    put_file(data / "bin" / "whisper-cli", "program");
    put_file(data / "models" / "ggml-small.bin", std::string(model_bytes, 'm'));
  }
  // The Whisper release: the program with its library in Release/, something in a subfolder; the
  // newest release carries no build of that name.
  void publish_whisper(const std::string& program_name = "whisper-cli",
                       FakeAsset::Digest digest = FakeAsset::Digest::Right) {
    // Building the release from a fresh tree keeps a program published under another name from
    // lingering in the archive.
    const fs::path release = dir / "whisper" / "Release";
    fs::remove_all(dir / "whisper");
    test::copy_fake("fake_whisper_cli", release / program_name);
    put_file(release / "libwhisper.so.1", "library");
    put_file(release / "sub" / "ignored.txt", "not copied");
    // Added first and carrying only a Win32 zip, this release makes the run pass over it to
    // v1.8.0, which holds kWhisperAsset.
    server.add_release("ggml-org/whisper.cpp", {"v1.8.1", {{"whisper-bin-Win32.zip", "w"}}});
    server.add_release("ggml-org/whisper.cpp",
                       {"v1.8.0", {{"whisper-bin-x64.zip", "w"},
                                   {kWhisperAsset, test::make_tar(dir / "whisper", "-j", {"Release"}), digest}}});
    // The small model is served as well, so a run can download it.
    server.add_file(kSmallPath, model);
  }
  void publish_engine() {
    const fs::path tree = dir / "engine";
    test::place_fake_engine(tree / "bin");
    put_file(tree / "lib" / "ollama" / "libggml-base.so", "library");
    // The archive holds bin/ollama beside its scenario file and the engine library under lib,
    // packed with tar --zstd.
    server.add_release("ollama/ollama", {"v0.14.0", {{kEngineArchive, test::make_tar(tree, "--zstd", {"bin", "lib"})}}});
  }
  std::vector<std::string> bin() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data / "bin")) names.push_back(e.path().filename().string());
    // Sorted, so comparisons do not depend on the order of the directory.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Preparation, APreparedComputerDownloadsNothingAndAsksNoOne) {
  prepared();
  auto got = run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->notes_model, kNotesModel);
  EXPECT_EQ(got->whisper_instead, std::nullopt);
  // Without notes there is no engine step: only Whisper, found at 100 with the model name, and
  // then ready.
  EXPECT_EQ(test::bootstrap_steps(*shell),
            (std::vector<Step>{{"whisper", 0, ""}, {"whisper", 100, "ggml-small.bin"}, {"ready", 100, ""}}));
  EXPECT_TRUE(server.http().requests().empty());
  // The engine's model folder is created even though no engine was needed.
  EXPECT_TRUE(fs::is_directory(data / "ollama" / "models"));
}

TEST_F(Preparation, AFreshComputerWithNotesGetsEverything) {
  publish_engine();
  publish_whisper();
  auto got = run(true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->notes_model, kNotesModel);
  // Progress events of the three downloads are each folded into one step, so their exact number
  // does not matter.
  EXPECT_EQ(test::bootstrap_steps(*shell, {kEngineArchive, kWhisperAsset, "ggml-small.bin"}),
            (std::vector<Step>{{"engine", -1, "check"},
                               {"engine", 0, ""},
                               {"engine", -2, "progress:" + kEngineArchive},
                               {"engine", -1, "extract"},
                               {"engine", -1, "start"},
                               // the fake's pull: manifest, 0 %, 50 %, 100 %, verifying, writing, success
                               {"notes", 0, kNotesModel},
                               {"notes", 0, kNotesModel},
                               {"notes", 0, kNotesModel},
                               {"notes", 50, kNotesModel},
                               {"notes", 100, kNotesModel},
                               {"notes", 0, kNotesModel},
                               {"notes", 0, kNotesModel},
                               {"notes", 0, kNotesModel},
                               {"notes", 100, ""},
                               {"whisper", 0, ""},
                               {"whisper", -2, "progress:" + kWhisperAsset},
                               {"whisper", -2, "progress:ggml-small.bin"},
                               {"ready", 100, ""}}));
  // The program's folder flat, the program executable; subfolders stay behind.
  EXPECT_EQ(bin(), (std::vector<std::string>{"libwhisper.so.1", "whisper-cli"}));
  EXPECT_NE(fs::status(data / "bin" / "whisper-cli").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(data / "models" / "ggml-small.bin"), model);
  // The Whisper archive stays in data/download, while the engine archive is gone from its download
  // folder once extracted.
  EXPECT_TRUE(fs::exists(data / "download" / kWhisperAsset));
  EXPECT_FALSE(fs::exists(data / "ollama" / "download" / kEngineArchive));
  // The engine serves our own address and keeps the pulled model in the chosen library.
  EXPECT_TRUE(engine.child.lock()->has_value());
  EXPECT_TRUE(fs::exists(data / "ollama" / "models" / "manifests" / "registry.ollama.ai" / "library" / "qwen2.5" /
                         "7b-instruct-q4_K_M"));
  const std::string log = read_file(data / "logs" / "quenlivar.log");
  EXPECT_NE(log.find("Downloading notes model qwen2.5:7b-instruct-q4_K_M."), std::string::npos);

  // The next start finds everything.
  shell = std::make_shared<test::FakeShell>(data);
  const size_t requests = server.http().requests().size();
  ASSERT_TRUE(run(true));
  // The engine answers at once and the model is reported as had, so no extraction, pull or
  // download step follows.
  EXPECT_EQ(test::bootstrap_steps(*shell),
            (std::vector<Step>{{"engine", -1, "check"},
                               {"engine", 100, ""},
                               {"notes", 100, "have:" + kNotesModel},
                               {"whisper", 0, ""},
                               {"whisper", 100, "ggml-small.bin"},
                               {"ready", 100, ""}}));
  // The second run sent no request to the release server.
  EXPECT_EQ(server.http().requests().size(), requests);
}

TEST_F(Preparation, TheNotesModelIsTakenFromTheEnginesList) {
  prepared();
  struct Case {
    bool listed_before, listed_after_pull;
    std::optional<std::string> error;
    std::vector<Step> notes_steps;
  };
  const Case cases[] = {
      {true, false, std::nullopt, {{"notes", 100, "have:" + kNotesModel}}},
      {false, true, std::nullopt, {{"notes", 0, kNotesModel}, {"notes", 0, kNotesModel}, {"notes", 50, kNotesModel},
                                   {"notes", 100, ""}}},
      {false, false, "The notes model qwen2.5:7b-instruct-q4_K_M did not appear after the download.",
       {{"notes", 0, kNotesModel}, {"notes", 0, kNotesModel}, {"notes", 50, kNotesModel}}},
  };
  for (const auto& c : cases) {
    // This engine shadows the fixture's slot; pointing the address at its server makes the run
    // find an answering engine, so it starts none.
    ScriptedEngine engine(c.listed_before, c.listed_after_pull);
    address.set_override(engine.server.base());
    shell = std::make_shared<test::FakeShell>(data);
    auto got = run(true);
    EXPECT_EQ(got.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error);
    }
    std::vector<Step> want{{"engine", -1, "check"}, {"engine", 100, ""}};
    want.insert(want.end(), c.notes_steps.begin(), c.notes_steps.end());
    // The Whisper and ready steps follow only when the notes step succeeded; a failed run stops
    // after its notes steps.
    if (!c.error) want.insert(want.end(), {{"whisper", 0, ""}, {"whisper", 100, "ggml-small.bin"}, {"ready", 100, ""}});
    EXPECT_EQ(test::bootstrap_steps(*shell), want);
    // A pull is sent only when the model was not already listed.
    EXPECT_EQ(engine.server.count("POST", "/api/pull"), c.listed_before ? 0u : 1u);
  }
}

TEST_F(Preparation, TheModelIsKeptOnlyAboveItsLimitAndOnlyInTheDataFolder) {
  server.add_file(kSmallPath, model);
  server.add_file(kBasePath, model);
  struct Case {
    size_t small_bytes;
    std::string preference;
    bool in_models_dir_only;
    size_t small_fetches, base_fetches;
  };
  const Case cases[] = {
      {1000000, "small", false, 1, 0},
      {1000001, "small", false, 0, 0},
      {1000001, "Base", false, 0, 0},  // only exactly "base" chooses the base model
      {0, "base", true, 0, 1},         // a model in the extra folder is not seen here
  };
  for (const auto& c : cases) {
    // Each case starts from an empty data folder; the server's counts are read before the run so
    // only this case's fetches are compared.
    fs::remove_all(data);
    put_file(data / "bin" / "whisper-cli", "program");
    if (c.small_bytes > 0) put_file(data / "models" / "ggml-small.bin", std::string(c.small_bytes, 's'));
    // The base model exists only in QUENLIVAR_MODELS_DIR, which this check ignores, so it is
    // downloaded into data/models.
    if (c.in_models_dir_only) put_file(dir / "extra" / "ggml-base.bin", model);
    options.env = environment({{"QUENLIVAR_MODELS_DIR", (dir / "extra").string()}});
    const size_t small_before = server.count(kSmallPath), base_before = server.count(kBasePath);
    ASSERT_TRUE(run(false, c.preference)) << c.small_bytes << " " << c.preference;
    EXPECT_EQ(server.count(kSmallPath) - small_before, c.small_fetches) << c.small_bytes << " " << c.preference;
    EXPECT_EQ(server.count(kBasePath) - base_before, c.base_fetches) << c.small_bytes << " " << c.preference;
  }
  // After the last case the base model downloaded into data/models holds the served bytes.
  EXPECT_EQ(read_file(data / "models" / "ggml-base.bin"), model);
}

TEST_F(Preparation, AChosenModelThatCannotBeFetchedGivesWayToTheOtherInPlace) {
  // No network: the model host refuses every connection, or it does not have the file.
  test::RefusingPort dead;
  struct Case {
    std::string chosen;
    std::map<std::string, size_t> in_place;  // model file -> bytes
    bool host_dead;
    std::optional<std::string> used;  // the model the run goes on with; none: it fails
  };
  const Case cases[] = {
      {"base", {{"ggml-small.bin", 1000001}}, true, "small"},
      {"small", {{"ggml-base.bin", 1000001}}, false, "base"},
      {"base", {}, true, std::nullopt},
      {"base", {{"ggml-small.bin", 1000000}}, true, std::nullopt},  // too small to count as in place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen + (c.host_dead ? " dead host" : " refused"));
    fs::remove_all(data);
    put_file(data / "bin" / "whisper-cli", "program");
    for (const auto& [file, bytes] : c.in_place) put_file(data / "models" / file, std::string(bytes, 'm'));
    options.env = environment(
        {{"QUENLIVAR_WHISPER_MODEL_REPO_URL", (c.host_dead ? dead.url() : server.base()) + "/ggerganov/whisper.cpp"}});
    shell = std::make_shared<test::FakeShell>(data);
    const std::string wanted = "ggml-" + c.chosen + ".bin";
    auto got = run(false, c.chosen);
    // A run that fails early may write no log at all.
    const std::string log = fs::exists(data / "logs" / "quenlivar.log") ? read_file(data / "logs" / "quenlivar.log") : "";
    if (!c.used) {
      ASSERT_FALSE(got);
      // Without a model to fall back on, the download error is returned and no fallback line is
      // logged.
      EXPECT_EQ(got.error().rfind("Download failed: ", 0), 0u) << got.error();
      EXPECT_EQ(log.find("could not be downloaded"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->whisper_instead, c.used);
    const std::string used = "ggml-" + *c.used + ".bin";
    // No step names the wanted file, and the Whisper step completes with the model that was used
    // instead.
    EXPECT_EQ(test::bootstrap_steps(*shell, {wanted}),
              (std::vector<Step>{{"whisper", 0, ""}, {"whisper", 100, used}, {"ready", 100, ""}}));
    // A refused connection and a 404 answer are logged with different reasons.
    const std::string why = c.host_dead ? "Download failed: " : "Download was refused (404 Not Found) for ";
    EXPECT_NE(log.find("The Whisper model " + wanted + " could not be downloaded (" + why), std::string::npos) << log;
    EXPECT_NE(log.find("). Going on with " + used +
                       ", which is on this PC, and keeping it as the chosen Whisper model."),
              std::string::npos)
        << log;
  }
}

TEST_F(Preparation, WhisperProgramFailures) {
  put_file(data / "models" / "ggml-small.bin", model);
  // A 404 for the listing ends the run right after the first Whisper step.
  server.fail_listing("ggml-org/whisper.cpp", 404, R"({"message":"Not Found"})");
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Whisper releases were refused (404 Not Found)");
  EXPECT_EQ(test::bootstrap_steps(*shell), (std::vector<Step>{{"whisper", 0, ""}}));

  test::FakeReleaseServer other;
  options.env = test::env_of({{"QUENLIVAR_RELEASES_API_URL", other.base()}});
  // Only the names of the builds listed here are published, and none of them is one the run takes.
  other.add_release("ggml-org/whisper.cpp", {"v1.8.0", {{"whisper-bin-Win32.zip", "w"}, {"whisper-blas-bin-x64.zip", "w"}}});
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No Windows Whisper build is published.");

  // A port that refuses connections makes the lookup itself fail, and that error is returned
  // behind a fixed prefix.
  test::RefusingPort refusing;
  options.env = test::env_of({{"QUENLIVAR_RELEASES_API_URL", refusing.url()}});
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Couldn't look up the Whisper release: ", 0), 0u) << got.error();
}

TEST_F(Preparation, AnArchiveWithoutTheProgramOrNotMatchingItsDigestPlacesNothing) {
  put_file(data / "models" / "ggml-small.bin", model);
  // The archive holds the program as "main", so the expected program is missing from it.
  publish_whisper("main");
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The Whisper archive does not contain whisper-cli.exe.");
  // The failed run creates no bin folder.
  EXPECT_FALSE(fs::exists(data / "bin"));

  test::FakeReleaseServer other;
  options.env = test::env_of({{"QUENLIVAR_RELEASES_API_URL", other.base()}});
  // The asset's bytes do not match its published digest.
  other.add_release("ggml-org/whisper.cpp", {"v1.8.0", {{kWhisperAsset, "archive", FakeAsset::Digest::Wrong}}});
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The download of whisper-bin-linux-x64.tar.bz2 did not match its published checksum.");
  EXPECT_FALSE(fs::exists(data / "bin"));
}

TEST_F(Preparation, ACopyBrokenOffLeavesNoProgramAndTheNextRunRepairsIt) {
  // With no published digest the download is accepted, and the log notes that.
  publish_whisper("whisper-cli", FakeAsset::Digest::None);
  // Only the library and the program are copied: failing the second copy would fail the program
  // were it copied first.
  options.copy = test::copy_failing_at(2);
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No space left on device (os error 28)");
  // After the failed copy no program is left in bin.
  EXPECT_FALSE(fs::exists(data / "bin" / "whisper-cli"));
  EXPECT_NE(read_file(data / "logs" / "quenlivar.log").find("Downloaded whisper-bin-linux-x64.tar.bz2 without a published checksum."),
            std::string::npos);

  options.copy = place_file;
  ASSERT_TRUE(run());
  EXPECT_EQ(bin(), (std::vector<std::string>{"libwhisper.so.1", "whisper-cli"}));
  // The archive was fetched in both runs.
  EXPECT_EQ(server.count("/ggml-org/whisper.cpp/releases/download/v1.8.0/" + kWhisperAsset), 2u);
}

// The recorder is checked only after the program and model are in place, so those files stay
// behind when it is missing.
TEST_F(Preparation, AMissingRecorderFailsOnlyAfterTheDownloads) {
  publish_whisper();
  fs::remove(program_dir / "quenlivar-recorder");
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The recorder is not installed with Quenlivar. Reinstall Quenlivar.");
  EXPECT_TRUE(fs::exists(data / "bin" / "whisper-cli"));
  EXPECT_EQ(read_file(data / "models" / "ggml-small.bin"), model);
  EXPECT_FALSE(recorder_installed(program_dir));
  // An empty program folder does not count as having the recorder.
  EXPECT_FALSE(recorder_installed({}));
}

TEST_F(Preparation, TwoRunsAtOnceDownloadEachFileOnce) {
  publish_whisper();
  std::expected<PreparedRuntime, std::string> first, second;
  std::thread a([&] { first = run(); });
  // A second request while the first still runs: two callers of one program, one data folder.
  std::thread b([&] { second = run(); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  // Across both threads the listing and the model are each requested once.
  EXPECT_EQ(server.count(kListingPath), 1u);
  EXPECT_EQ(server.count(kSmallPath), 1u);
}

// The model path answers only once the test opens the gate; each request that reaches it is
// reported on `arrived` first. The gate opens at the latest when this goes.
struct GatedModel {
  GatedModel(test::FakeReleaseServer& server, const std::string& body) {
    // The handler reports its arrival before it blocks on the shared future, then redirects, so
    // the download also follows a redirect; it holds a reference to the server, which must outlive
    // it.
    server.http().route("GET", kSmallPath, [&server, gate = opened, tx = arrived.first](const test::HttpRequest&) mutable {
      tx.send(true);
      gate.wait();
      return test::HttpReply::redirect(server.base() + "/objects/model");
    });
    server.http().route("GET", "/objects/model",
                        [body](const test::HttpRequest&) { return test::HttpReply::text(200, body, "application/octet-stream"); });
  }
  // Opening on destruction releases a handler still blocked when a test leaves early.
  ~GatedModel() { open(); }
  void open() {
    // std::exchange makes open() idempotent; setting the promise a second time would throw.
    if (!std::exchange(is_open, true)) gate.set_value();
  }
  // Waits up to 10 s for a request to report its arrival.
  bool request_arrived() { return arrived.second.recv_until(std::chrono::steady_clock::now() + 10s).has_value(); }

  std::promise<void> gate;
  // Initialized from gate, so gate must be declared before it.
  std::shared_future<void> opened = gate.get_future().share();
  std::pair<Sender<bool>, Receiver<bool>> arrived = make_channel<bool>(unbounded);
  bool is_open = false;
};

TEST_F(Preparation, TheSettingsDownloadAndThePreparationFetchAModelOnce) {
  put_file(data / "bin" / "whisper-cli", "program");
  RemoteSources sources;
  sources.whisper_model_repo = server.base() + "/ggerganov/whisper.cpp";
  for (const bool settings_first : {false, true}) {
    fs::remove_all(data / "models");
    shell = std::make_shared<test::FakeShell>(data);
    const size_t before = server.count(kSmallPath);
    GatedModel gated(server, model);
    std::expected<PreparedRuntime, std::string> prepared;
    std::expected<void, std::string> downloaded;
    auto prepare = [&] { prepared = run(); };
    // Uses the same locks as the preparation, which is what makes the two share one download.
    auto download = [&] { downloaded = download_whisper_model(shell, data, "small", sources, 5, &locks); };
    // The first road is inside its download when the second one starts.
    std::thread first(settings_first ? std::function<void()>(download) : prepare);
    // The second thread starts only once the first has reached the gated request, so the first is
    // inside its download.
    EXPECT_TRUE(gated.request_arrived());
    std::thread second(settings_first ? std::function<void()>(prepare) : download);
    gated.open();
    first.join();
    second.join();
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(downloaded) << downloaded.error();
    // Each round, in either order, fetches the model from the server once.
    EXPECT_EQ(server.count(kSmallPath) - before, 1u) << "settings first: " << settings_first;
    EXPECT_EQ(read_file(data / "models" / "ggml-small.bin"), model);
    // The last model-download event for "small" reports 100 percent and done.
    EXPECT_EQ(test::model_downloads(*shell, "small").back(), std::make_pair(100, true));
    // Only the finished model file remains in the models folder.
    for (const auto& e : fs::directory_iterator(data / "models"))
      EXPECT_EQ(e.path().filename(), "ggml-small.bin") << "no unfinished file is left";
  }
}

}  // namespace
}  // namespace qv
