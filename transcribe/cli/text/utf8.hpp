// Text from the engine and from file names, made safe to print.
#pragma once

#include <string>
#include <string_view>

namespace transcribe::cli {

// The bytes as valid UTF-8: each byte that does not start a well-formed
// sequence (overlong forms, surrogates and code points past U+10FFFF
// included) becomes U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The text without the blanks (spaces, tabs, line ends) at its ends; a null
// text is empty.
std::string trimmed(std::string_view text);
std::string trimmed(const char* text);

// A file name (or a message that holds one) as `ls -b` shows it: each byte
// that does not start a well-formed UTF-8 sequence as a backslash and three
// octal digits ("caf\351.wav" for Latin-1's "café.wav"), control characters
// as C escapes (\n, \t, or octal), and a backslash doubled, so that the
// name can be told back from what is shown.
std::string shown_name(std::string_view bytes);

// A JSON string literal, quotes included, of valid_utf8(bytes).
std::string json_string(std::string_view bytes);

}  // namespace transcribe::cli
