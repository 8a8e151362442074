#pragma once
// The text of an operating-system error as the runner protocol's messages carry it.
#include <cstring>
#include <string>

namespace host::tools::shell {

inline std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace host::tools::shell
