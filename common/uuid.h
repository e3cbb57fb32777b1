#pragma once
#include <string>

namespace qv {

// A random version 4 UUID, lower-case and hyphenated (36 characters).
std::string uuid_v4();

}  // namespace qv
