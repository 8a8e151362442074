/*
 * Validates, decodes, encodes and cuts UTF-8 held in byte views. One check, well_formed_at, backs
 * the sequence validator, sequence_length, decode_at and what is built on them; next_code_point
 * applies the same second-byte limits itself and also finds how far a broken sequence reaches.
 * Starting positions must lie inside the text, since the first byte is read without a bounds
 * check. The only state kept is the cached answer to whether the vector validator can run.
 */
#include "core/base/utf8.hpp"
#include "core/base/utf8_vector.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host::base {
namespace {

// Inlined into the validator's loop, which meets one of these every few dozen bytes of most
// non-English text.
[[gnu::always_inline]] inline std::size_t well_formed_at(std::string_view s, std::size_t i) {
  // The lead byte fixes the length and narrows the second byte's range. That range alone rules out
  // three- and four-byte overlongs, surrogates and values past U+10FFFF, so later bytes need only
  // be continuations.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text is ill-formed, and
  // its missing bytes must not be touched.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

constexpr std::size_t kBlock = 64;

#if defined(__SSE2__)
// One bit per byte of the 64 at `p`, set where the byte is not ASCII; most blocks of real text
// have none, which one test of the four loads together tells.
std::uint64_t high_bytes(const char* p) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) return 0;
  auto bits = [](__m128i v) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))); };
  // Each load gives 16 bits, shifted so that bit k stands for byte k of the block: byte 3 of the
  // third load sets bit 35.
  return bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
}
#else
std::uint64_t high_bytes(const char* p) {
  std::uint64_t words[8], any = 0;
  std::memcpy(words, p, kBlock);
  for (auto w : words) any |= w;
  // Tests the top bit of all eight bytes in a word at once; byte order does not matter, since only
  // whether one is set counts here.
  if ((any & 0x8080808080808080ull) == 0) return 0;
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < kBlock; ++k)
    if (static_cast<unsigned char>(p[k]) >= 0x80) mask |= std::uint64_t{1} << k;
  return mask;
}
#endif

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t i) { return well_formed_at(text, i); }

bool is_valid_utf8(std::string_view text) {
  // Initialised once, on the first call, and thread-safe as a function-local static, so later
  // calls skip the processor test.
  static const bool vector = detail::has_vector_validator();
  return vector ? detail::is_valid_utf8_vector(text.data(), text.size()) : is_valid_utf8_by_sequences(text);
}

bool is_valid_utf8_by_sequences(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Block by block: a block's mask leads from one non-ASCII byte straight to the next, so
  // mostly-ASCII text costs about one test per block. A sequence may run into the next block;
  // that block then starts after it.
  while (i + kBlock <= n) {
    const std::uint64_t mask = high_bytes(text.data() + i);
    if (mask == 0) {
      i += kBlock;
      continue;
    }
    const std::size_t block = i;
    // The mask is nonzero here, which __builtin_ctzll needs: its result for zero is undefined.
    std::size_t at = block + static_cast<std::size_t>(__builtin_ctzll(mask));
    for (;;) {
      const std::size_t len = well_formed_at(text, at);
      if (len == 0) return false;
      at += len;
      if (at >= block + kBlock) break;
      // The break above keeps the shift below 64, where it is defined. With a two-byte character
      // at bytes 5 and 6, `at` is now 7, so the shift drops both its bits and the next set bit is
      // a new lead or a stray byte.
      const std::uint64_t rest = mask >> (at - block);
      if (rest == 0) {
        at = block + kBlock;
        break;
      }
      at += static_cast<std::size_t>(__builtin_ctzll(rest));
    }
    // May lie up to three bytes past the block, when a four-byte sequence starts on its last byte.
    i = at;
  }
  while (i < n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = well_formed_at(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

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
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    if (invalid) *invalid = true;
    return 0xFFFD;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    const bool first = k == 0;
    // For E2 82 41 this fails at 41, so one U+FFFD covers two bytes and "A" is read next. For E0
    // 80 it fails at once on the narrowed range, and 80 is left to yield its own U+FFFD.
    if (i >= s.size() || byte(i) < (first ? lo : 0x80) || byte(i) > (first ? hi : 0xBF)) {
      pos = i;  // the maximal ill-formed prefix becomes one replacement character
      if (invalid) *invalid = true;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  return cp;
}

char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  len = sequence_length(text, i);
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  // The sequence is known to be well-formed here, so the bits are joined without further tests: E2
  // 82 AC gives 0x2000, 0x80 and 0x2C, which is U+20AC.
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

char32_t decode_before(std::string_view text, std::size_t end) {
  // Step back over at most three continuation bytes to the lead byte.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  const char32_t c = decode_at(text, start, len);
  // Bytes C3 A9 80 with `end` 3 step back to C3, whose sequence ends at 2; the last byte is
  // therefore stray and yields U+FFFD.
  return start + len == end ? c : 0xFFFD;
}

void append_utf8(std::string& out, char32_t cp) {
  // Expects a Unicode scalar value. U+00E9 takes the two-byte branch and becomes C3 A9.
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

std::string path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      // One replacement per bad byte: a cut-short E2 82 gives two here but one in
      // replace_ill_formed. Each grows the text by two bytes, so the output can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string replace_ill_formed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t n = sequence_length(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Called only to move `i` past the ill-formed prefix; it advances by at least one byte, so
      // the loop ends.
      next_code_point(bytes, i);
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Counts each byte that is not a continuation, so C3 A9 adds one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // An ill-formed prefix counts as one of the `n`, and the result never cuts through a well-formed
  // character.
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) next_code_point(text, pos);
  return pos;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Index `max_bytes` is readable because the text is longer than that. It is the first byte left
  // out; if it continues a character, the cut moves back to that lead. "aé" cut to 2 bytes gives
  // "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace host::base
