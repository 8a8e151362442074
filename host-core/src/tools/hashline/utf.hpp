#pragma once
// Small UTF-8 helpers shared by the decoder, the renderer and the parser.
#include <cstddef>
#include <string>
#include <string_view>

namespace host::tools::hashline::utf {

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Reads one code point at `pos` and advances it; an invalid sequence yields U+FFFD and
// consumes its maximal ill-formed prefix (at least one byte).
char32_t next_code_point(std::string_view s, std::size_t& pos, bool* invalid = nullptr);

// Number of Unicode scalar values (the text is assumed to be valid UTF-8).
std::size_t count_chars(std::string_view s);

// Byte length of the first `n` scalar values of `s` (the whole text when it is shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n);

bool is_white_space(char32_t cp);

// Trimming and splitting at Unicode white space.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace host::tools::hashline::utf
