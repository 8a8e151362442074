#include "domain/session_search/text_match.hpp"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::session_search {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
// A big text is lowered and searched a piece at a time, so the memory a search takes does not
// grow with the message.
constexpr std::size_t kPieceBytes = 64 * 1024;

std::string utf8_of(char32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_terminator(char32_t c) {
  return c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_closing_quote(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U'\u2019': case U'\u201D': case U'\u300D': case U'\u300F': case U'\uFF09':
      return true;
    default:
      return false;
  }
}

bool extends_run(char32_t c) {
  switch (c) {
    case U'!': case U'"': case U'\'': case U')': case U'.': case U'?': case U'\u2019': case U'\u201D':
    case U'\u3002': case U'\u300D': case U'\u300F': case U'\uFF01': case U'\uFF09': case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r' || c == U'\u2028' || c == U'\u2029'; }

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string lower_piece(std::string_view piece) { return is_ascii(piece) ? base::ascii_lower(piece) : lower_full(piece); }

// Lower-casing looks at a letter's neighbours (a final sigma), never across an ASCII character
// that is neither a letter nor one it looks through: a piece cut before one lowers as it would
// inside the whole text.
bool cut_allowed_before(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  return c != '.' && c != ':' && c != '\'' && c != '^' && c != '`';
}

// The end of the piece that starts at `from`: about kPieceBytes on, at an allowed cut when one
// is near, else at a character boundary.
std::size_t piece_end(std::string_view text, std::size_t from) {
  if (text.size() - from <= kPieceBytes) return text.size();
  std::size_t end = from + kPieceBytes;
  for (std::size_t k = end; k > from + kPieceBytes / 2; --k)
    if (cut_allowed_before(text[k])) return k;
  while (end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// The byte offset in lower_full(text) of the first occurrence of `needle` (already lowered),
// found piece by piece in linear time.
std::optional<std::size_t> find_lowered(std::string_view text, std::string_view needle) {
  std::string window;  // the end of the lowered text before this piece, then the piece
  std::size_t window_at = 0;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = piece_end(text, from);
    window += lower_piece(text.substr(from, end - from));
    if (const void* hit = ::memmem(window.data(), window.size(), needle.data(), needle.size()))
      return window_at + static_cast<std::size_t>(static_cast<const char*>(hit) - window.data());
    const std::size_t keep = std::min(window.size(), needle.size() - 1);
    window_at += window.size() - keep;
    window.erase(0, window.size() - keep);
    from = end;
  }
  return std::nullopt;
}

// Byte offsets of the characters `from` and `to` (the end when the text is shorter), and
// whether characters follow `to`.
struct Cut {
  std::size_t from_byte = 0, to_byte = 0;
  bool more = false;
};
Cut cut_chars(std::string_view text, std::size_t from, std::size_t to) {
  Cut cut{text.size(), text.size(), false};
  std::size_t i = 0, c = 0;
  for (; i < text.size() && c < to; ++c) {
    if (c == from) cut.from_byte = i;
    std::size_t len = 1;
    base::decode_at(text, i, len);
    i += len;
  }
  if (from >= c) cut.from_byte = i;
  cut.to_byte = i;
  cut.more = i < text.size();
  return cut;
}

}  // namespace

std::string lower_full(std::string_view text) { return base::lower_full(text); }

bool contains_folded(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  const std::string lowered = lower_full(needle);
  if (lowered.empty()) return true;
  return find_lowered(text, lowered).has_value();
}

std::optional<std::pair<std::size_t, std::size_t>> find_match_offsets(std::string_view text, std::string_view query) {
  const std::string needle = lower_full(base::trim(query));
  if (needle.empty()) return std::nullopt;
  const auto found = find_lowered(text, needle);
  if (!found) return std::nullopt;
  const std::size_t at = *found;
  const std::size_t at_end = at + needle.size();
  // Walk the original characters, summing the lengths of their own lower-case forms.
  std::size_t sum = 0;
  std::size_t index = 0;
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < text.size(); ++index) {
    std::size_t len = 1;
    const char32_t c = base::decode_at(text, i, len);
    sum += c < 0x80 ? 1 : lower_full(utf8_of(c)).size();
    i += len;
    if (!start && sum > at) start = index;
    if (start && sum >= at_end) return std::pair{*start, index + 1};
  }
  if (start) return std::pair{*start, index};
  return std::nullopt;
}

std::string make_snippet(std::string_view text, std::string_view query, std::size_t max_chars) {
  auto match = find_match_offsets(text, query);
  const std::size_t start = match ? match->first : 0;
  const std::size_t lead = max_chars / 3;
  const std::size_t from = start > lead ? start - lead : 0;
  std::size_t to = from + max_chars;
  if (match && match->second > to) to = match->second;
  const Cut cut = cut_chars(text, from, to);
  std::string out;
  if (start > lead) out += kEllipsis;
  out += text.substr(cut.from_byte, cut.to_byte - cut.from_byte);
  if (cut.more) out += kEllipsis;
  return out;
}

std::string sentence_snippet(std::string_view text, std::string_view query, std::size_t max_chars) {
  auto match = find_match_offsets(text, query);
  if (!match) return make_snippet(text, "", max_chars);
  // Sentence starts come in order: after a line break, and after a sentence end with the
  // closing marks that follow it. The last one at or before the match begins the sentence,
  // the first one at or after its end ends it; the text's end ends it otherwise.
  std::size_t from_byte = 0;
  std::optional<std::size_t> to_byte;
  auto boundary = [&](std::size_t k, std::size_t byte) {
    if (k <= match->first) from_byte = byte;
    if (k >= match->second && !to_byte) to_byte = byte;
  };
  std::size_t run_end_char = 0, run_end_byte = 0;  // where the last run of closing marks ended
  std::size_t i = 0;
  for (std::size_t index = 0; i < text.size() && !to_byte; ++index) {
    std::size_t len = 1;
    const char32_t c = base::decode_at(text, i, len);
    const std::size_t next = i + len;
    i = next;
    if (is_line_break(c)) {
      boundary(index + 1, next);
      continue;
    }
    bool ends = is_terminator(c);
    if (c == U'.') {
      std::size_t next_len = 1;
      ends = next == text.size() || base::is_white_space(base::decode_at(text, next, next_len)) ||
             is_closing_quote(base::decode_at(text, next, next_len));
    }
    if (!ends) continue;
    if (run_end_char <= index) {
      // A run already measured from an earlier mark ends where this one's does.
      run_end_char = index + 1;
      run_end_byte = next;
      while (run_end_byte < text.size()) {
        std::size_t run_len = 1;
        if (!extends_run(base::decode_at(text, run_end_byte, run_len))) break;
        run_end_byte += run_len;
        ++run_end_char;
      }
    }
    boundary(run_end_char, run_end_byte);
  }
  const std::string_view sentence =
      base::trim(text.substr(from_byte, to_byte.value_or(text.size()) - from_byte));
  if (sessions::char_count(sentence) <= max_chars) return std::string(sentence);
  return make_snippet(sentence, query, max_chars);
}

bool full_text_applies(std::string_view q) {
  if (sessions::char_count(q) < 3) return false;
  // The index's query language ends a phrase at a NUL; such a query is matched as text.
  if (q.find('\0') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < q.size();) {
    std::size_t len = 1;
    char32_t c = base::decode_at(q, i, len);
    i += len;
    if (c == U'\u0307') return false;
    if (c > 0x7F && (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) ||
                     u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)))
      return false;
  }
  return true;
}

}  // namespace host::session_search
