/*
 * Converts between UTF-8 and code points, classifies code points, and maps each byte to a
 * character and back. Classes come from a flat table up to U+FFFF and from a binary search over
 * the sorted category ranges above it. The flat table and the byte alphabet are shared by the
 * whole process and filled once, each under its own flag. The lookups run the builder themselves,
 * so callers need no set-up, and threads that arrive during the first fill wait for it.
 */
#include "tokenizer/unicode.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace transcribe::unicode {
namespace {

// The code points that count as whitespace on top of their category.
constexpr std::array<uint32_t, 25> kWhitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_listed_whitespace(uint32_t cp) {
  return std::find(kWhitespace.begin(), kWhitespace.end(), cp) != kWhitespace.end();
}

struct FlagTables {
  std::vector<uint16_t> bmp;  // 65536 entries
};

struct ByteAlphabet {
  std::array<std::string, 256> spelled;
  std::unordered_map<uint32_t, uint8_t> reverse;
};

std::once_flag g_flags_once;
std::once_flag g_alphabet_once;

// Created on first use. It is written only inside the call_once block, so reads after that need no
// lock.
FlagTables& flag_tables() {
  static FlagTables tables;
  return tables;
}

ByteAlphabet& alphabet() {
  static ByteAlphabet a;
  return a;
}

// upper_bound finds the first range starting above cp, and the one before it holds cp. With starts
// 0, 0x20 and 0x30, the value 0x25 stops at 0x30 and steps back to 0x20.
uint16_t range_flags(uint32_t cp) {
  // Largest start not above cp; the first entry starts at 0.
  const CategoryRange* end = kCategoryRanges + kCategoryRangeCount;
  const CategoryRange* it = std::upper_bound(
      kCategoryRanges, end, cp, [](uint32_t v, const CategoryRange& r) { return v < r.start; });
  return it == kCategoryRanges ? 0 : (it - 1)->flags;
}

[[noreturn]] void malformed(const char* what) { throw std::invalid_argument(what); }

}  // namespace

void build_flag_tables() {
  std::call_once(g_flags_once, [] {
    auto& bmp = flag_tables().bmp;
    bmp.assign(0x10000, 0);
    // Each range ends where the next one starts, so the last entry serves only as an end mark.
    for (size_t i = 0; i + 1 < kCategoryRangeCount; ++i) {
      uint32_t from = kCategoryRanges[i].start;
      if (from >= 0x10000) break;
      // A range reaching past U+FFFF is cut at the end of the table.
      uint32_t to = std::min<uint32_t>(kCategoryRanges[i + 1].start, 0x10000);
      std::fill(bmp.begin() + from, bmp.begin() + to, kCategoryRanges[i].flags);
    }
    // Added after the fill, which would otherwise overwrite these bits. The listed values all lie
    // below 0x10000, so the index stays in range.
    for (uint32_t cp : kWhitespace) bmp[cp] |= CPT_WHITESPACE;
  });
}

void build_byte_alphabet() {
  std::call_once(g_alphabet_once, [] {
    auto& a = alphabet();
    uint32_t next_spare = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      // Printable bytes stand for themselves; the other 68 take U+0100 to U+0143 in byte order.
      // Space is the 33rd of them and becomes U+0120. The order is part of the mapping, so
      // changing it would no longer match a vocabulary's pieces.
      uint32_t cp = printable ? b : next_spare++;
      a.spelled[b] = encode_utf8(cp);
      a.reverse[cp] = static_cast<uint8_t>(b);
    }
  });
}

int utf8_len(uint8_t lead) {
  // Indexed by the high four bits: 0xE2 >> 4 is 14, which gives 3.
  static constexpr int kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLen[lead >> 4];
}

// The value picks the length, and each following byte carries six bits. U+0120 becomes C4 A0.
std::string encode_utf8(uint32_t cp) {
  std::string out;
  if (cp <= 0x7F) {
    out.push_back(static_cast<char>(cp));
  } else if (cp <= 0x7FF) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return out;
}

// Moves pos only after the whole sequence has been checked, so a throw leaves it unchanged. C3 A9
// gives (3 << 6) | 0x29 = 0xE9.
uint32_t decode_utf8(std::string_view text, size_t& pos) {
  if (pos >= text.size()) malformed("transcribe::unicode: malformed UTF-8 lead byte");
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // Tests the bounds before reading, so a sequence cut off by the end of the text counts as
  // malformed.
  auto cont = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  uint8_t b = byte(pos);
  if (b < 0x80) {
    pos += 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0) {
    if (!cont(pos + 1)) malformed("transcribe::unicode: malformed UTF-8 (2-byte)");
    uint32_t cp = ((b & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu);
    pos += 2;
    return cp;
  }
  if ((b & 0xF0) == 0xE0) {
    if (!cont(pos + 1) || !cont(pos + 2)) malformed("transcribe::unicode: malformed UTF-8 (3-byte)");
    uint32_t cp = ((b & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
    pos += 3;
    return cp;
  }
  if ((b & 0xF8) == 0xF0) {
    if (!cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3))
      malformed("transcribe::unicode: malformed UTF-8 (4-byte)");
    uint32_t cp = ((b & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) |
                  ((byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu);
    pos += 4;
    return cp;
  }
  malformed("transcribe::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> to_codepoints(std::string_view text) {
  std::vector<uint32_t> out;
  // A code point takes at least one byte, so the byte count is always enough room.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_utf8(text, pos));
  return out;
}

uint16_t codepoint_flags(uint32_t cp) {
  // Values past the Unicode range have no flags, so the splitter sees them as Other.
  if (cp >= 0x110000) return 0;
  build_flag_tables();
  if (cp <= 0xFFFF) return flag_tables().bmp[cp];
  uint16_t flags = range_flags(cp);
  if (is_listed_whitespace(cp)) flags |= CPT_WHITESPACE;
  return flags;
}

uint32_t ascii_tolower(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp; }

std::string byte_to_unicode(uint8_t byte) {
  build_byte_alphabet();
  return alphabet().spelled[byte];
}

// Accepts exactly one character. Empty, malformed or longer text gives -1 instead of an exception,
// and decoding then copies the text as it stands.
int unicode_to_byte(std::string_view text) {
  if (text.empty()) return -1;
  build_byte_alphabet();
  size_t pos = 0;
  uint32_t cp = 0;
  try {
    cp = decode_utf8(text, pos);
  } catch (const std::invalid_argument&) {
    return -1;
  }
  if (pos != text.size()) return -1;
  const auto& reverse = alphabet().reverse;
  auto it = reverse.find(cp);
  return it == reverse.end() ? -1 : it->second;
}

}  // namespace transcribe::unicode
