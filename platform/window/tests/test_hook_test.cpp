// The window tests' door into the page: shut unless the test's variable names a socket; then one
// JSON line in, one JSON line out.
#include "platform/window/test_hook.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/test_support.h"

namespace qv::window {
namespace {

namespace fs = std::filesystem;

// Echoes the script back, or fails for the script "fail".
std::expected<Json, std::string> echo(const std::string& script) {
  // Gives a script error in the same text form the page runner would return.
  if (script == "fail") return std::unexpected(std::string("ReferenceError: Can't find variable: nope"));
  return Json{{"ran", script}};
}

EnvReader env_with(std::optional<std::string> value) {
  // Answers only for the hook's variable, so tests can pass it unset (nullopt) or empty.
  return [value](const char* name) { return std::string(name) == kTestHookVariable ? value : std::nullopt; };
}

// Sends the lines and reads as many answer lines.
std::vector<std::string> talk(const fs::path& path, const std::vector<std::string>& lines) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No NUL is copied, because the zeroed addr supplies it. The temporary path must fit in
  // sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {"no connection"};
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  ::send(fd.get(), all.data(), all.size(), MSG_NOSIGNAL);
  std::vector<std::string> answers;
  std::string buffer;
  char c;
  // Reads a byte at a time and stops once there is one answer per line, or when the hook closes. A
  // short result therefore shows up as a size mismatch.
  while (answers.size() < lines.size() && ::read(fd.get(), &c, 1) == 1) {
    if (c != '\n') {
      buffer += c;
      continue;
    }
    answers.push_back(buffer);
    buffer.clear();
  }
  return answers;
}

TEST(TestHook, IsRefusedWithoutItsVariable) {
  for (auto value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto hook = TestHook::start(env_with(value), echo);
    ASSERT_FALSE(hook);
    EXPECT_EQ(hook.error(), "the test hook is off: QUENLIVAR_TEST_HOOK is not set");
  }
}

TEST(TestHook, AnswersEachLineWithTheScriptsResultOrError) {
  test::TempDir tmp;
  const fs::path path = tmp / "hook";
  auto hook = TestHook::start(env_with(path.string()), echo);
  ASSERT_TRUE(hook) << hook.error();
  // Confirms that start() left the socket readable and writable by its owner alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Four requests cover a result, a script error, a non-string script and text that is not JSON.
  auto answers = talk(path, {R"({"script": "return 1"})", R"({"script": "fail"})", R"({"script": 5})", "not json"});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], R"({"value":{"ran":"return 1"}})");
  EXPECT_EQ(answers[1], R"({"error":"ReferenceError: Can't find variable: nope"})");
  EXPECT_EQ(answers[2], R"({"error":"expected {\"script\": text}"})");
  // Only the start of the parser's message is compared, because the rest of it comes from the JSON
  // library.
  EXPECT_EQ(answers[3].rfind(R"({"error":"syntax error while parsing value)", 0), 0u) << answers[3];
  // Destroying the hook must remove its socket file.
  hook->reset();
  EXPECT_FALSE(fs::exists(path)) << "the socket outlived its hook";
}

TEST(TestHook, ReplacesASocketLeftByAnEarlierRunButNoOtherFile) {
  test::TempDir tmp;
  const fs::path path = tmp / "hook";
  {
    // A run that ended without tidying up leaves its socket file behind.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.string().size());
    // Closing the descriptor at the end of this scope leaves the bound socket file on disk, like a
    // run that ended without cleanup.
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto hook = TestHook::start(env_with(path.string()), echo);
  ASSERT_TRUE(hook) << hook.error();
  EXPECT_EQ(talk(path, {R"({"script": "x"})"}), std::vector<std::string>{R"({"value":{"ran":"x"}})"});
  hook->reset();

  // A regular file at the path is not a socket, so start() keeps it and the bind fails.
  test::write_file(path, "a file of the user's");
  auto refused = TestHook::start(env_with(path.string()), echo);
  ASSERT_FALSE(refused);
  // The system's text for EADDRINUSE, as io_error_text words it.
  EXPECT_EQ(refused.error(), "couldn't open the test hook at " + path.string() + ": Address already in use (os error 98)");
  EXPECT_EQ(test::read_file(path), "a file of the user's");
}

}  // namespace
}  // namespace qv::window
