/*
 * Finds a query in text without regard to case and cuts excerpts around the hit for display.
 * Matching runs on lower-cased copies, and find_match_offsets maps the hit back to character
 * positions in the original text, so the snippet builders slice whole characters. sentence_snippet
 * prefers the sentence round the hit and falls back on make_snippet when there is no hit or the
 * sentence is too long. full_text_applies decides separately whether a query suits the full-text
 * index.
 */
#include "session_search/text_match.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <vector>

#include "base/case.hpp"
#include "base/utf8.hpp"
#include "sessions/ui_messages.hpp"

namespace host::session_search {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The text split into characters: the byte offset where each starts, plus the end.
struct Chars {
  // Holds one entry more than code, so slice accepts the character count itself as its end.
  std::vector<std::size_t> starts;
  std::vector<char32_t> code;
  explicit Chars(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 1;
      code.push_back(base::decode_at(text, i, len));
      starts.push_back(i);
      i += len;
    }
    starts.push_back(text.size());
  }
  std::size_t size() const { return code.size(); }
  std::string_view slice(std::string_view text, std::size_t from, std::size_t to) const {
    return text.substr(starts[from], starts[to] - starts[from]);
  }
};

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

}  // namespace

std::string lower_full(std::string_view text) { return base::lower_full(text); }

// An empty needle is found in any text here, while find_match_offsets reports no match for a blank
// query.
bool contains_folded(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  return lower_full(text).find(lower_full(needle)) != std::string::npos;
}

// Returns a half-open range of character indexes, not bytes. Lower-casing can change a character's
// length: the Kelvin sign U+212A takes three bytes, its lower-case k one. For U+212A followed by
// "5" and the query "5", the hit is at lowered byte 1; the running sums are 1 and 2, so the result
// is {1, 2}.
std::optional<std::pair<std::size_t, std::size_t>> find_match_offsets(std::string_view text, std::string_view query) {
  const std::string needle = lower_full(base::trim(query));
  if (needle.empty()) return std::nullopt;
  const std::size_t at = lower_full(text).find(needle);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t at_end = at + needle.size();
  // Walk the original characters, summing the lengths of their own lower-case forms.
  Chars chars(text);
  std::size_t sum = 0;
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    sum += lower_full(utf8_of(chars.code[i])).size();
    // The first character whose lowered bytes reach past the hit's start is the one that holds it.
    if (!start && sum > at) start = i;
    if (start && sum >= at_end) return std::pair{*start, i + 1};
  }
  if (start) return std::pair{*start, chars.size()};
  return std::nullopt;
}

// Puts about a third of the window before the hit; the ellipses come on top of max_chars. With
// max_chars 90 and a hit at 100 to 105 in 200 characters, the slice is 70 to 160 with an ellipsis
// on both sides.
std::string make_snippet(std::string_view text, std::string_view query, std::size_t max_chars) {
  Chars chars(text);
  auto match = find_match_offsets(text, query);
  const std::size_t start = match ? match->first : 0;
  const std::size_t lead = max_chars / 3;
  const std::size_t from = start > lead ? start - lead : 0;
  std::size_t to = from + max_chars;
  // A hit that outruns the window widens it, so the hit itself is not cut.
  if (match && match->second > to) to = match->second;
  const std::size_t body_end = std::min(to, chars.size());
  std::string out;
  if (start > lead) out += kEllipsis;
  out += chars.slice(text, std::min(from, chars.size()), body_end);
  if (to < chars.size()) out += kEllipsis;
  return out;
}

std::string sentence_snippet(std::string_view text, std::string_view query, std::size_t max_chars) {
  auto match = find_match_offsets(text, query);
  // The empty query matches nothing, which makes the snippet start at the beginning of the text.
  if (!match) return make_snippet(text, "", max_chars);
  Chars chars(text);
  const std::size_t n = chars.size();
  // boundary[k]: a sentence may start at character k.
  std::vector<bool> boundary(n + 1, false);
  boundary[n] = true;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = chars.code[i];
    if (is_line_break(c)) {
      boundary[i + 1] = true;
      continue;
    }
    bool ends = is_terminator(c);
    if (c == U'.') {
      // A full stop counts only at the end of the text or before white space or a closing quote,
      // so "3.14" stays in one sentence.
      ends = i + 1 == n || base::is_white_space(chars.code[i + 1]) || is_closing_quote(chars.code[i + 1]);
    }
    if (!ends) continue;
    // Closing quotes and repeated punctuation stay with the sentence they end: in Stop!" Go the
    // boundary is 6, after the quote.
    std::size_t j = i + 1;
    while (j < n && extends_run(chars.code[j])) ++j;
    boundary[j] = true;
  }
  std::size_t from = 0;
  // Testing before the decrement lets the unsigned index reach 0 without wrapping.
  for (std::size_t k = match->first + 1; k-- > 0;) {
    if (boundary[k] && k <= match->first) {
      from = k;
      break;
    }
  }
  std::size_t to = n;
  // The search starts at the hit's end, so a hit that spans a sentence end is still kept whole.
  for (std::size_t k = match->second; k <= n; ++k) {
    if (boundary[k]) {
      to = k;
      break;
    }
  }
  std::string_view sentence = base::trim(chars.slice(text, from, to));
  if (sessions::char_count(sentence) <= max_chars) return std::string(sentence);
  // The query is searched again because the earlier offsets count from the start of the whole
  // text, not of the sentence.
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
    // A combining dot above, or any non-ASCII letter with case, rules the index out: "été" gives
    // false, while "日本語" and plain ASCII words of three letters give true.
    if (c == U'\u0307') return false;
    if (c > 0x7F && (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) ||
                     u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)))
      return false;
  }
  return true;
}

}  // namespace host::session_search
