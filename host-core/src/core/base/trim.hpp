#pragma once
// The one trim: Unicode trims by a code-point test (white space, and the sets built on it) and
// bytes-only trims for protocol text (headers, codes, environment values).
#include <string_view>

namespace host::base {

// Without the code points `drop` accepts at the start or the end; an ill-formed byte stops the
// trim.
std::string_view trim_start_if(std::string_view text, bool (*drop)(char32_t));
std::string_view trim_end_if(std::string_view text, bool (*drop)(char32_t));

// The same with Unicode White_Space.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Without the ASCII bytes of `set` at the start, the end or both.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
std::string_view trim_ascii_start(std::string_view text, std::string_view set = kAsciiSpace);
std::string_view trim_ascii_end(std::string_view text, std::string_view set = kAsciiSpace);
inline std::string_view trim_ascii(std::string_view text, std::string_view set = kAsciiSpace) {
  return trim_ascii_end(trim_ascii_start(text, set), set);
}

}  // namespace host::base
