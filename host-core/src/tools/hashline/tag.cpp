/*
 * Converts between file bytes and the LF-only UTF-8 text that edits work on, and derives the short
 * tag of such a text. decode_text records the encoding, the byte order mark and the prevailing
 * line ending, and encode_text needs these same values to write the text back in its old form.
 * split_lines and join_lines do the same for lines, with the final newline carried separately.
 * compute_tag hashes a normalized copy, so its result does not depend on trailing blanks or CRLF.
 */
#include "tools/hashline/tag.hpp"

#include <openssl/sha.h>

#include <cstdint>

#include "core/base/utf8.hpp"

namespace host::tools::hashline::tag {
namespace {

bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Needs i + 1 to be inside `s`; the caller's loop over whole units sees to that.
std::uint16_t unit_at(std::string_view s, std::size_t i, bool little_endian) {
  auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
  return little_endian ? static_cast<std::uint16_t>(a | (b << 8)) : static_cast<std::uint16_t>((a << 8) | b);
}

// Decodes UTF-16 units after the mark; reports unpaired surrogates and NULs.
std::string decode_utf16(std::string_view body, bool little_endian, bool& lossy, bool* saw_nul = nullptr) {
  std::string out;
  out.reserve(body.size());
  const std::size_t units = body.size() / 2;
  for (std::size_t u = 0; u < units; ++u) {
    char32_t cp = unit_at(body, 2 * u, little_endian);
    // Joins a pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate
    // without a low one after it falls through to the replacement below, and the unit that follows
    // is still read in its own turn.
    if (cp >= 0xD800 && cp <= 0xDBFF && u + 1 < units) {
      char32_t low = unit_at(body, 2 * (u + 1), little_endian);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++u;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
      lossy = true;
    }
    if (cp == 0 && saw_nul) *saw_nul = true;
    base::append_utf8(out, cp);
  }
  // An odd last byte is no full unit; it is dropped and reported as loss.
  if (body.size() % 2 != 0) lossy = true;
  return out;
}

// `unit` must fit in 16 bits; encode_text splits larger code points first.
void append_utf16(std::string& out, char32_t unit, bool little_endian) {
  const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
  out += little_endian ? lo : hi;
  out += little_endian ? hi : lo;
}

}  // namespace

// Ill-formed sequences become U+FFFD; the bytes between them are copied in runs.
bool decode_utf8_into(std::string_view s, std::string& out) {
  // `s` must not view `out`, which is emptied before `s` is read.
  out.clear();
  bool lossy = false;
  std::size_t pos = 0, run = 0;  // bytes from `run` to `pos` are valid and not yet copied
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    bool bad = false;
    const char32_t cp = base::next_code_point(s, pos, &bad);
    if (bad) {
      // Copies the valid bytes before the bad sequence, then its replacement, and starts the next
      // run behind it. On well-formed input `run` stays 0 and the single append at the end copies
      // everything.
      out.append(s.substr(run, start - run));
      base::append_utf8(out, cp);
      run = pos;
      lossy = true;
    }
  }
  out.append(s.substr(run));
  return lossy;
}

// Uses the last two of the 32 digest bytes, one hex digit per half byte: A1 and 0F give "A10F".
std::string tag_of_digest(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string tag(4, '0');
  tag[0] = kHex[digest[30] >> 4];
  tag[1] = kHex[digest[30] & 0xF];
  tag[2] = kHex[digest[31] >> 4];
  tag[3] = kHex[digest[31] & 0xF];
  return tag;
}

DecodedText decode_text(std::string_view bytes) {
  DecodedText out;
  std::string text;
  if (starts_with_bytes(bytes, "\xFF\xFE") || starts_with_bytes(bytes, "\xFE\xFF")) {
    const bool le = bytes[0] == '\xFF';
    out.encoding = le ? Encoding::Utf16Le : Encoding::Utf16Be;
    text = decode_utf16(bytes.substr(2), le, out.lossy);
  } else {
    if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) {
      out.utf8_bom = true;
      bytes.remove_prefix(3);
    }
    text.reserve(bytes.size());
    if (decode_utf8_into(bytes, text)) out.lossy = true;
  }

  std::size_t pairs = 0, feeds = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++feeds;
      if (i > 0 && text[i - 1] == '\r') ++pairs;
    }
  }
  // CRLF must outnumber lone LF. Two of each, or a text without any LF, gives crlf = false.
  const std::size_t lone = feeds - pairs;
  out.crlf = lone < pairs;

  out.text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CRLF and a lone CR both become one LF: "a\r\nb\rc" turns into "a\nb\nc".
    if (text[i] == '\r') {
      out.text += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.text += text[i];
    }
  }
  return out;
}

std::string encode_text(std::string_view text, bool crlf, bool utf8_bom, Encoding encoding) {
  std::string body;
  if (crlf) {
    body.reserve(text.size() + text.size() / 16);
    // Expects LF-only text as decode_text makes it; a CR already in front of an LF would be
    // doubled.
    for (char c : text) {
      if (c == '\n') body += '\r';
      body += c;
    }
  } else {
    body.assign(text);
  }
  // utf8_bom counts only for UTF-8. The UTF-16 forms are written with their mark in either case,
  // as decode_text recognizes them by it.
  if (encoding == Encoding::Utf8) return utf8_bom ? "\xEF\xBB\xBF" + body : body;

  const bool le = encoding == Encoding::Utf16Le;
  std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
  out.reserve(2 + body.size() * 2);
  std::size_t pos = 0;
  while (pos < body.size()) {
    char32_t cp = base::next_code_point(body, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_utf16(out, 0xD800 + (cp >> 10), le);
      append_utf16(out, 0xDC00 + (cp & 0x3FF), le);
    } else {
      append_utf16(out, cp, le);
    }
  }
  return out;
}

// "a\nb" and "a\nb\n" both give two lines, and an empty text gives none. The caller has to
// remember the final LF and pass it to join_lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines, bool trailing_newline) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (trailing_newline) out += '\n';
  return out;
}

// "a \r\nb" and "a\nb" get the same tag, while "a" and "a\n" are hashed as different texts.
std::string compute_tag(std::string_view text) {
  // Every piece between LFs loses its trailing blanks; a final LF leaves an empty last piece.
  std::string canon;
  canon.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    std::size_t lf = text.find('\n', start);
    std::string_view piece = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::size_t end = piece.size();
    while (end > 0 && (piece[end - 1] == ' ' || piece[end - 1] == '\t' || piece[end - 1] == '\r')) --end;
    canon.append(piece.substr(0, end));
    if (lf == std::string_view::npos) break;
    canon += '\n';
    start = lf + 1;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canon.data()), canon.size(), digest);
  return tag_of_digest(digest);
}

bool is_binary(std::string_view bytes) {
  // Comes before the NUL test below, because plain ASCII stored as UTF-16 is full of zero bytes.
  // This branch checks the whole input, not just a sample.
  if (starts_with_bytes(bytes, "\xFF\xFE") || starts_with_bytes(bytes, "\xFE\xFF")) {
    if (bytes.size() % 2 != 0) return true;
    bool bad = false, nul = false;
    decode_utf16(bytes.substr(2), bytes[0] == '\xFF', bad, &nul);
    return bad || nul;
  }
  const std::string_view sample = bytes.substr(0, 4096);
  std::size_t control = 0;
  for (unsigned char c : sample) {
    if (c == 0) return true;
    // Bytes 9 to 13, tab through CR, are ordinary in text and not counted.
    if (c < 9 || (c >= 14 && c < 32)) ++control;
  }
  // More than 30 percent control bytes means binary: in a full sample of 4096, 1228 still pass and
  // 1229 do not. Empty input compares 0 with 0 and counts as text.
  return control * 10 > sample.size() * 3;
}

}  // namespace host::tools::hashline::tag
