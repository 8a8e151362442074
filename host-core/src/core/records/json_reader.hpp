#pragma once
// Pull reader over one JSON text. Record decoders drive it member by member, so
// errors carry the place where reading stopped.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host::records {

// A failed decode. `at` is the byte offset that the position suffix names; it stays
// unset until the innermost enclosing container settles it.
struct Failure {
  std::string text;
  std::optional<std::size_t> at;
};

template <typename T>
using Decoded = std::expected<T, Failure>;

class TextReader {
 public:
  // Arrays and objects read into a record may nest this deep; skipped values are not counted.
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space and answers the next byte, or none at the end of the text.
  std::optional<char> peek();
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // A syntax failure naming the byte at the reading place (or the end of the text).
  Failure syntax(std::string_view text) const;
  // A failure naming the place reached so far.
  Failure here(std::string text) const { return Failure{std::move(text), pos_}; }
  // Gives an unplaced failure the place reached so far.
  Failure settle(Failure f) const {
    if (!f.at) f.at = pos_;
    return f;
  }

  // Reads a string whose opening quote was just eaten.
  Decoded<std::string> string_body();
  // Reads the value starting at the next byte into a value tree (counts nesting).
  Decoded<nlohmann::json> value();
  // Skips the next value unread, however deep it nests.
  Decoded<void> skip();
  // Reads the next value only to name it: "invalid type: <found>, expected <expected>".
  Failure invalid_type_here(std::string_view expected);
  // Fails with "EOF while parsing a value" when the text ends, else with "expected value".
  Failure no_value();

  // Opening of an array or object that a decoder reads: checks the nesting budget.
  Decoded<void> enter();
  void leave() { ++depth_left_; }

  // Within an array after '[' (first) or an element: true when another element follows.
  Decoded<bool> next_element(bool first);
  // Within an object: true when another member name follows (its '"' is next).
  Decoded<bool> next_member(bool first);
  // Reads the member name (at its '"') and the colon after it.
  Decoded<std::string> member_name();
  Decoded<void> colon();
  // The closing of an array or object whose elements or members are used up.
  Decoded<void> close_array();
  Decoded<void> close_object();
  // After a failure inside an array or object: steps over white space and the closing byte.
  void close_after_failure(char closer);

  // Only white space may follow the value.
  Decoded<void> finish();

  // "<text> at line L column C".
  std::string render(const Failure& f) const;

 private:
  Decoded<nlohmann::json> number();
  Decoded<void> literal(std::string_view rest);
  Decoded<nlohmann::json> scalar(char first);
  Decoded<void> utf8_sequence();
  Decoded<unsigned> hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth + 1;
};

// A whole JSON text as a value tree (a repeated member name keeps its last value);
// the error text carries the position suffix.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

}  // namespace host::records
