/*
 * Checks that bootstrap progress reaches the shell as `bootstrap` events whose JSON keeps the
 * phase, percent, detail order, and that a null shell is simply skipped.
 */
#include "core/bootstrap_event.h"

#include <gtest/gtest.h>

#include "tests/support/fake_shell.h"

namespace qv {
namespace {

TEST(BootstrapEvent, PayloadKeepsItsFieldOrder) {
  auto shell = std::make_shared<test::FakeShell>("/nowhere");
  // The step helper and the struct form must produce the same payload shape, compared below as
  // dumped text.
  emit_bootstrap_step(shell, "whisper", -1, "ggml-small.bin");
  emit_bootstrap(shell, BootstrapProgress{"ready", 100, ""});
  emit_bootstrap(nullptr, BootstrapProgress{});  // no shell: nothing to do, nothing thrown
  auto events = shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "bootstrap");
  EXPECT_EQ(dump_json(events[0].second), R"({"phase":"whisper","percent":-1,"detail":"ggml-small.bin"})");
  EXPECT_EQ(dump_json(events[1].second), R"({"phase":"ready","percent":100,"detail":""})");
}

}  // namespace
}  // namespace qv
