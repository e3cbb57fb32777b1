// The fake engine as a program, started the way the engine start starts the real one: copied in
// as `ollama`, with a bare environment. The engine start's tests rely on what is checked here.
#include <gtest/gtest.h>

#include <chrono>

#include "core/engine_address.h"
#include "notes/engine_client.h"
#include "platform/process.h"
#include "tests/support/held_port.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FakeEngineProgram : ::testing::Test {
  test::TempDir tmp;
  fs::path program = tmp / "ollama";
  fs::path models = tmp / "models";
  EngineAddress address;

  void SetUp() override { fs::copy_file(test::fakes_dir() / "fake_ollama", program); }

  void scenario(const std::string& json) { test::write_file(tmp / "ollama.json", json); }

  std::expected<Child, std::string> serve(int port) {
    fs::remove(tmp / "ollama.port");
    SpawnOptions o;
    o.program = program;
    o.args = {"serve"};
    o.env = std::vector<std::string>{"OLLAMA_HOST=127.0.0.1:" + std::to_string(port), "OLLAMA_MODELS=" + models.string()};
    o.own_process_group = true;
    return Child::spawn(o);
  }
  // The port the engine listens on, once it says so.
  int wait_for_port() {
    std::string text;
    if (!test::wait_in_folder(tmp.path(), [&] { return !(text = test::read_file(tmp / "ollama.port")).empty(); },
                              test::deadline_in(10s)))
      return -1;
    return std::stoi(text.substr(text.find(':') + 1));
  }
};

TEST_F(FakeEngineProgram, Version) {
  struct Case {
    const char* scenario;
    int code;
    std::string out;
  } cases[] = {{"{}", 0, "ollama version is 0.0.0-fake\n"}, {R"({"version":"fail"})", 1, ""}};
  for (const auto& c : cases) {
    scenario(c.scenario);
    auto r = run_and_capture({.program = program, .args = {"--version"}, .env = std::vector<std::string>{}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, c.code) << c.scenario;
    EXPECT_EQ(r->out, c.out) << c.scenario;
  }
  // A hanging one still ends at its lifetime cap: the wait returns when it ends, so its bound
  // leaves a loaded machine room without letting a hang pass.
  scenario(R"({"version":"hang","lifetime_s":1})");
  auto hang = Child::spawn({.program = program, .args = {"--version"}, .env = std::vector<std::string>{}});
  ASSERT_TRUE(hang);
  EXPECT_FALSE(hang->wait_for(300ms));
  EXPECT_TRUE(hang->wait_for(30s));
}

TEST_F(FakeEngineProgram, PulledModelsOutliveARestart) {
  test::ReservedPort own;  // ours between the two engines too, so the second finds it free
  auto engine = serve(own.port());
  ASSERT_TRUE(engine) << engine.error();
  const int port = wait_for_port();
  ASSERT_EQ(port, own.port());
  address.set_override(own.url());
  EXPECT_TRUE(engine_answers(address));
  EXPECT_EQ(list_engine_models(address), std::vector<EngineModel>{});
  bool success = false;
  ASSERT_TRUE(
      pull_engine_model(address, "qwen2.5:3b-instruct", [&](uint32_t, bool done) { success = success || done; }));
  EXPECT_TRUE(success);
  EXPECT_TRUE(fs::is_regular_file(models / "manifests/registry.ollama.ai/library/qwen2.5/3b-instruct"));
  engine->kill_tree();
  engine->wait();

  auto again = serve(port);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(wait_for_port(), port);
  EXPECT_TRUE(notes_model_installed(address, "qwen2.5:3b-instruct"));
  auto generated = generate_text(address, "qwen2.5:3b-instruct", "", "Hello");
  EXPECT_EQ(generated, "## Summary\nNotes.");

  const std::string log = test::read_file(tmp / "ollama.log");
  EXPECT_NE(log.find(R"("path":"/api/pull")"), std::string::npos) << log;
  EXPECT_EQ(log.find("User-Agent"), std::string::npos) << log;
}

// The runaway answers, scripted from the scenario file: a flood after the scripted pieces, and
// one line far past the bound.
TEST_F(FakeEngineProgram, RunawayAnswers) {
  scenario(R"({"generate":[{"pieces":["a "],"flood_pieces":3000},{"huge_line_bytes":100000000},)"
           R"({"flood_ms":60000,"flood_piece":")" + std::string(1000, 'x') + R"("}]})");
  auto engine = serve(0);
  ASSERT_TRUE(engine) << engine.error();
  const int port = wait_for_port();
  ASSERT_GT(port, 0);
  address.set_override("http://127.0.0.1:" + std::to_string(port));
  std::string expected = "a ";
  for (int i = 0; i < 3000; ++i) expected += "word ";
  EXPECT_EQ(generate_text(address, "m", "", "p"), expected);
  EXPECT_EQ(generate_text(address, "m", "", "p"), std::unexpected(std::string(kEngineLineTooLongText)));
  EXPECT_EQ(generate_text(address, "m", "", "p"), std::unexpected(std::string(kNotesTooLongText)));
  engine->kill_tree();
  engine->wait();
}

// A test that dies leaves no engine behind: the engine follows its parent out.
TEST_F(FakeEngineProgram, EndsWhenItsParentIsGone) {
  // The parent lives until the engine listens and the test closes its input.
  auto sh = Child::spawn({.program = "/bin/sh",
                          .args = {"-c", "OLLAMA_HOST=127.0.0.1:0 OLLAMA_MODELS='" + models.string() + "' '" +
                                             program.string() + "' serve >/dev/null 2>&1 & echo $! > '" +
                                             (tmp / "engine.pid").string() + "'; read line"},
                          .in = Stdio::Pipe});
  ASSERT_TRUE(sh) << sh.error();
  ASSERT_GT(wait_for_port(), 0);
  std::string pid_text;
  ASSERT_TRUE(test::wait_in_folder(tmp.path(), [&] { return (pid_text = test::read_file(tmp / "engine.pid")).ends_with('\n'); },
                                   test::deadline_in(10s)));
  const pid_t pid = std::stoi(pid_text);
  sh->stdin_pipe.reset();
  sh->wait();
  auto gone = [pid] {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  test::wait_process_end(pid, test::deadline_in(10s));
  EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace qv
