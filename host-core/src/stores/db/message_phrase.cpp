#include "stores/db/message_phrase.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>

#include <vector>

#include "core/base/utf8.hpp"

namespace host::db {
namespace {

// The trigram tokenizer's folding: simple case folding of one code point, over the Basic
// Multilingual Plane and Deseret, the planes its tables cover.
char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  if (c < 0x10000 || (c >= 0x10400 && c < 0x10428))
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  return c;
}

// Folded code points up to the first NUL, where the tokenizer stops reading too.
std::vector<char32_t> folded(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = base::decode_at(text, i, len);
    if (c == 0) break;
    out.push_back(fold(c));
    i += len;
  }
  return out;
}

// Knuth-Morris-Pratt over the folded text as it is decoded: linear in text and needle, and
// only the needle is held.
bool holds(std::string_view text, const std::vector<char32_t>& needle) {
  if (needle.empty()) return true;
  std::vector<std::size_t> border(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t raw = base::decode_at(text, i, len);
    if (raw == 0) return false;
    const char32_t c = fold(raw);
    i += len;
    while (k > 0 && c != needle[k]) k = border[k - 1];
    if (c == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string_view text_arg(sqlite3_value* v) {
  return {reinterpret_cast<const char*>(sqlite3_value_text(v)), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

void phrase_in(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_int(ctx, 0);
  if (sqlite3_value_type(argv[1]) != SQLITE_TEXT) return sqlite3_result_error(ctx, "kiv_phrase_in: phrase must be TEXT", -1);
  const std::string_view text = text_arg(argv[0]);
  sqlite3_result_int(ctx, holds(text, folded(text_arg(argv[1]))) ? 1 : 0);
}

}  // namespace

std::string_view phrase_probe(std::string_view phrase) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < phrase.size() && chars < kProbeChars; ++chars) {
    std::size_t len = 1;
    base::decode_at(phrase, end, len);
    end += len;
  }
  return phrase.substr(0, end);
}

Status register_message_phrase(DbConnection& db) {
  const int rc = sqlite3_create_function_v2(db.handle(), "kiv_phrase_in", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, phrase_in,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db.last_error());
  return {};
}

}  // namespace host::db
