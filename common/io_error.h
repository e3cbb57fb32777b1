#pragma once
// The operating system's own text for a failure: its message, then " (os error N)".
#include <string>
#include <system_error>

namespace qv {

std::string io_error_text(int err);                   // e.g. "Permission denied (os error 13)"
std::string io_error_text(const std::error_code& ec);  // system category -> as above; others -> message

}  // namespace qv
