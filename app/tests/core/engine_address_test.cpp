/*
 * Checks how the engine's base URL is derived: an unset environment value falls back to a fixed
 * local default, trailing slashes are stripped, and an override replaces the result at once until
 * it is cleared.
 */
#include "core/engine_address.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(EngineAddress, FromEnvironmentValue) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:11435"},
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {"http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
      {"http://127.0.0.1:11434///", "http://127.0.0.1:11434"},
      {"///", ""},
      {"", ""},
      {"http://x/ ", "http://x/ "},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_url_from(c.value), c.expected) << c.value.value_or("<unset>");
}

TEST(EngineAddress, OverrideWinsAtOnce) {
  EngineAddress address;
  address.set_override("http://127.0.0.1:11434/");
  EXPECT_EQ(address.base_url(), "http://127.0.0.1:11434");
  address.set_override("http://127.0.0.1:9");
  EXPECT_EQ(address.base_url(), "http://127.0.0.1:9");
  address.clear_override();
  // After clearing, the answer must match whatever the process environment holds, so this passes
  // whether or not the variable is set.
  EXPECT_EQ(address.base_url(), engine_url_from(std::getenv("QUENLIVAR_OLLAMA_URL")
                                                    ? std::optional<std::string>(std::getenv("QUENLIVAR_OLLAMA_URL"))
                                                    : std::nullopt));
}

}  // namespace
}  // namespace qv
