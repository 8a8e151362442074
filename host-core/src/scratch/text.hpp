#pragma once
// Byte strings (file names, paths, file content) as UTF-8 text.
#include <string>
#include <string_view>

namespace host::scratch {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The code point starting at byte `i` (U+FFFD for an ill-formed byte); `len` gets its size.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len);

// The code point that ends right before byte `end` (U+FFFD when ill-formed); `end` > 0.
char32_t decode_before(std::string_view text, std::size_t end);

// Unicode White_Space.
bool is_white_space(char32_t c);

// The bytes as text, every ill-formed sequence replaced by U+FFFD.
std::string path_text(std::string_view bytes);

}  // namespace host::scratch
