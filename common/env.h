#pragma once
// The one way this program reads its environment. Nothing calls setenv while threads run;
// values the program sets for itself live in memory (see the engine address).
#include <functional>
#include <optional>
#include <string>

namespace qv {

// The variable's value when it is set and holds valid UTF-8; nullopt otherwise.
std::optional<std::string> env_text(const char* name);

// The variable's value as it is set, whatever its bytes: for the folders of this computer, whose
// names are bytes on Linux and need not be valid UTF-8 (HOME, XDG_DATA_HOME).
std::optional<std::string> env_bytes(const char* name);

// "1", "true" or "TRUE" switch a flag on; anything else (or unset) is off.
bool env_flag(const char* name);

// Reads one variable as env_text (or env_bytes) does; code that tests must steer takes one of these.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

}  // namespace qv
