#pragma once
// Byte strings (file names, paths, file content) as UTF-8 text.
#include <string>
#include <string_view>

namespace host::scratch {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes as text, every ill-formed sequence replaced by U+FFFD.
std::string path_text(std::string_view bytes);

}  // namespace host::scratch
