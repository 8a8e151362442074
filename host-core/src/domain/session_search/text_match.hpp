#pragma once
// Case-insensitive containment and the snippets cut around a match. Positions and limits
// count Unicode scalar values; "…" marks text left out.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace host::session_search {

inline constexpr std::size_t kSentenceSnippetChars = 180;

// Unicode full lower-case mapping of the whole text.
std::string lower_full(std::string_view text);

// Whether lower_full(text) contains lower_full(needle); an empty needle is contained.
bool contains_folded(std::string_view text, std::string_view needle);

// The first match of the trimmed query as (start, end) character positions of `text`.
std::optional<std::pair<std::size_t, std::size_t>> find_match_offsets(std::string_view text, std::string_view query);

// A window of at most `max_chars` characters, a third of it before the match.
std::string make_snippet(std::string_view text, std::string_view query, std::size_t max_chars);

// The sentence that holds the match, or a window of it when it is too long.
std::string sentence_snippet(std::string_view text, std::string_view query, std::size_t max_chars);

// Whether the trimmed query may use the trigram index: 3 or more characters, no NUL, no U+0307
// and no cased character beyond ASCII (their case folding is not what the index matched).
bool full_text_applies(std::string_view trimmed_query);

}  // namespace host::session_search
