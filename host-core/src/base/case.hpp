#pragma once
// Unicode full lower-casing, the one case mapping that names and paths are compared by.
#include <string>
#include <string_view>

namespace host::base {

std::string lower_full(std::string_view text);

}  // namespace host::base
