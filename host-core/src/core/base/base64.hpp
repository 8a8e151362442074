#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), written and read in its one
// canonical form only, so a text decodes to bytes in exactly one way.
#include <optional>
#include <string>
#include <string_view>

namespace host::base {

// The padded Base64 text of the bytes, without line breaks.
std::string base64_encode(std::string_view bytes);

// The bytes of a canonical padded Base64 text, or nothing when the text has a length that is not
// a multiple of four, a character outside the alphabet (white space and line breaks included),
// padding anywhere but at the end or missing where the length needs it, or non-zero bits left
// over in the last character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace host::base
