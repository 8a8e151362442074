/*
 * Encodes and decodes UTF-8 one code point at a time, and counts, measures and trims text by
 * character rather than by byte. next_code_point is the core: prefix_bytes and both trims step
 * through the text with it, so they share its rule for ill-formed bytes. Nothing is allocated
 * except by append_utf8, and the trims return views into the caller's text, which must outlive
 * them.
 */
#include "tools/hashline/utf.hpp"

namespace host::tools::hashline::utf {

// Picks the shortest form by range and does not check that cp is a scalar value, which the caller
// must ensure. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `pos` must be below s.size(), as the first byte is read unchecked. `invalid` is only ever set to
// true, so one flag can gather the result of a whole loop if the caller clears it first.
char32_t next_code_point(std::string_view s, std::size_t& pos, bool* invalid) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  // Allowed range of the second byte, so overlongs and surrogates fail on it.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // With F0 a second byte below 0x90 would encode less than U+10000.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 upwards land here and
    // consume one byte, so a caller's loop still moves on.
    ++pos;
    if (invalid) *invalid = true;
    return 0xFFFD;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    const bool first = k == 0;
    if (i >= s.size() || byte(i) < (first ? lo : 0x80) || byte(i) > (first ? hi : 0xBF)) {
      // In E2 82 41 the check fails at 41, so pos stops there and the 'A' is read next as itself.
      pos = i;  // the maximal ill-formed prefix becomes one replacement character
      if (invalid) *invalid = true;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return cp;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes. A stray 80 adds nothing here but is one step
  // for prefix_bytes, so the two agree only on valid text.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_code_point(s, pos);
  return pos;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t p = start;
    char32_t cp = next_code_point(s, p);
    // A decode that stops short of `end` means the tail is ill-formed: for a space followed by a
    // lone A0 it reads the space, and without this test both bytes would be trimmed.
    if (p != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace host::tools::hashline::utf
