#pragma once
// UTF-8 text: validation, decoding, Unicode White_Space and cuts at character boundaries.
// Every module reads and cuts text through these; the trims (trim.hpp) come with them.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/trim.hpp"

namespace host::base {

// Length of the well-formed sequence starting at byte `i`, or 0 when it is ill-formed
// (stray continuation byte, overlong form, surrogate, past U+10FFFF, cut short).
std::size_t sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);
// The same one sequence at a time: what is_valid_utf8 does on a machine without AVX2.
bool is_valid_utf8_by_sequences(std::string_view text);

// Reads one code point at `pos` and advances it; an ill-formed sequence yields U+FFFD and
// consumes its maximal ill-formed prefix (at least one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos, bool* invalid = nullptr);

// The code point starting at byte `i` (U+FFFD for an ill-formed byte); `len` gets its size,
// 1 for an ill-formed byte.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len);

// The code point that ends right before byte `end` (U+FFFD when ill-formed); `end` > 0.
char32_t decode_before(std::string_view text, std::size_t end);

void append_utf8(std::string& out, char32_t cp);

// The bytes as text (file names, paths), every ill-formed byte replaced by U+FFFD.
std::string path_text(std::string_view bytes);

// The bytes as text, each ill-formed sequence (as much of it as could start a character)
// replaced by one U+FFFD: how text read from a damaged file or written by another program is
// shown and written out.
std::string replace_ill_formed(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t cp);

// Number of Unicode scalar values (the text is assumed to be valid UTF-8).
std::size_t count_chars(std::string_view text);

// Byte length of the first `n` scalar values (the whole text when it is shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace host::base
