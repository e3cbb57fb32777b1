#pragma once
// A page command run through the program's command table, as the page sends it, with its one
// answer collected. For the tests of the application library only (it links the command table).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "platform/invoke.h"

namespace qv::test {

struct CommandAnswer {
  int count = 0;     // how often the command answered: exactly once when it was taken
  bool ok = false;   // true: `value` is the result; false: the rejection
  Json value;
};

// nullopt when no entry of the table takes `name`.
inline std::optional<CommandAnswer> call_command(const std::string& name, InvokeArgs args, AppHandle app) {
  auto answer = std::make_shared<CommandAnswer>();
  Request r{name, std::move(args), Responder([answer](bool ok, Json v) {
              ++answer->count;
              answer->ok = ok;
              answer->value = std::move(v);
            }),
            std::move(app)};
  if (!invoke_handler(r)) {
    EXPECT_EQ(answer->count, 0) << name << " answered although not taken";
    return std::nullopt;
  }
  EXPECT_EQ(answer->count, 1) << name;
  return *answer;
}

}  // namespace qv::test
