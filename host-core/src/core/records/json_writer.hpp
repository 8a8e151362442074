#pragma once
// The host's JSON writer: compact text, members in the value's (sorted) order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host::records {

// Compact JSON text: no white space, floats in their shortest round-trip form with
// a zero fraction for whole numbers ("2.0", "1e21"), non-finite floats as null, and strings
// always UTF-8 (see append_json_string).
std::string to_json_text(const nlohmann::json& value);

// Appends `value` to `out` in the same form.
void append_json_text(std::string& out, const nlohmann::json& value);

// The same, letting go of each member and element once it is written, so that a big answer
// and its text are not both held whole.
void append_json_text_releasing(std::string& out, nlohmann::json&& value);

// The same, handing `out` to `cut` whenever it has reached `piece_bytes` after an element or
// a member: the text of a big answer goes on in pieces, never held or copied whole.
void append_json_text_in_pieces(std::string& out, nlohmann::json&& value, std::size_t piece_bytes,
                                const std::function<void(std::string&)>& cut);

// The length of `value`'s text in that form, to size a buffer once: a big answer grown by
// doubling would hold one and a half copies of itself.
std::size_t json_text_size(const nlohmann::json& value);

// A value whose JSON text is already written (by this writer, compact, members sorted): it is
// copied out as it stands. It is held as a binary value, which no JSON text can produce, so
// input can never smuggle raw text into an answer. A big answer is so written as it is read.
// An element of an array may hold the text of several elements joined by commas: a long list
// is so kept in pieces that are let go one by one as they are written.
inline constexpr std::uint8_t kEncodedTextSubtype = 0x74;
nlohmann::json encoded_text(std::vector<std::uint8_t> text);
bool is_encoded_text(const nlohmann::json& value);

// The float form shared by the writer and the error texts ("1.0", "0.5", "1e21", "-0.0").
std::string float_text(double value);

// From `i` on, past every run of eight bytes that are all written as they are (none below
// 0x20, no quote, no backslash), ORing each such run into `seen`. A word that only seems to
// hold one is left to the caller's look at each byte.
inline std::size_t plain_words_end(std::string_view text, std::size_t i, std::uint64_t& seen) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    if ((((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh) break;
    seen |= w;
  }
  return i;
}

inline std::size_t plain_words_end(std::string_view text, std::size_t i) {
  std::uint64_t seen = 0;
  return plain_words_end(text, i, seen);
}

// An integer as its JSON text.
void append_json_integer(std::string& out, std::int64_t n);
void append_json_integer(std::string& out, std::uint64_t n);

// `text` as a JSON string literal, quotes included; bytes that are not UTF-8 are written as
// U+FFFD, one for each ill-formed sequence, so every line stays JSON text.
void append_json_string(std::string& out, std::string_view text);

}  // namespace host::records
