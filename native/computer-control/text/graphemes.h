// Lengths and cuts in user-perceived characters (extended grapheme clusters).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace computer_control::text {

size_t characterCount(std::string_view utf8);
// The first n characters of the text, whole clusters only.
std::string firstCharacters(std::string_view utf8, size_t n);

}  // namespace computer_control::text
