#pragma once
// Unicode full lower-casing, the one case mapping that names and paths are compared by.
#include <string>
#include <string_view>

namespace host::base {

std::string lower_full(std::string_view text);

// ASCII-only folding, for names whose rules fold A-Z alone (file extensions, ids, header names).
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace host::base
