/*
 * Trims by moving a view's bounds over the caller's bytes, so nothing is copied and a result is
 * valid only as long as that text. The code-point trims decode one character at a time; the ASCII
 * ones search for the first or last byte outside a set.
 */
#include "core/base/trim.hpp"

#include "core/base/utf8.hpp"

namespace host::base {

std::string_view trim_start_if(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    const char32_t cp = decode_at(text, pos, len);
    // An ill-formed byte decodes as U+FFFD, which is never dropped.
    if (cp == 0xFFFD || !drop(cp)) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_end_if(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const char32_t cp = decode_at(text, start, len);
    // A sequence that stops short of `end` has a stray continuation byte after it: for "a" then
    // 0x80, decoding starts at "a" with length 1, not 2, and the trim stops.
    if (start + len != end || cp == 0xFFFD || !drop(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_start(std::string_view text) { return trim_start_if(text, is_white_space); }

std::string_view trim_end(std::string_view text) { return trim_end_if(text, is_white_space); }

std::string_view trim_ascii_start(std::string_view text, std::string_view set) {
  const std::size_t start = text.find_first_not_of(set);
  return start == std::string_view::npos ? text.substr(text.size()) : text.substr(start);
}

std::string_view trim_ascii_end(std::string_view text, std::string_view set) {
  const std::size_t last = text.find_last_not_of(set);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

}  // namespace host::base
