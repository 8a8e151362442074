/*
 * Parses JSON text by hand with one cursor, pos_, which the methods of TextReader share and move
 * forward. value() builds a tree by recursion, skip() passes over a value without building one,
 * and next_element, next_member, member_name and colon let a caller walk a container itself. Most
 * methods start with peek(), which leaves the cursor on the next significant byte, and the caller
 * then consumes it. Failures travel back as std::unexpected, and render() turns a failure into
 * text with line and column. parse_json ties these together for a whole text.
 */
#include "core/records/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/base/utf8.hpp"
#include "core/records/describe.hpp"

namespace host::records {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4 takes as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes from `from` to the string's closing quote, 0 when it has none. An escape never
// decodes longer than it is written, so this bounds the rest of the decoded string.
std::size_t raw_remaining(std::string_view text, std::size_t from) {
  // In ab\"c" the quote at 3 follows one backslash and is skipped, so the result is 5, enough for
  // the 4 decoded bytes. `from` must not lie inside an escape, because the backslash count stops
  // there.
  for (std::size_t at = from; (at = text.find('"', at)) != std::string_view::npos; ++at) {
    std::size_t backslashes = 0;
    while (at - backslashes > from && text[at - backslashes - 1] == '\\') ++backslashes;
    // An even count means the backslashes escape each other and the quote is real, as in \\" where
    // the pair is one decoded backslash.
    if (backslashes % 2 == 0) return at - from;
  }
  // Without a closing quote nothing extra is reserved; string_body meets the end of the text and
  // reports it.
  return 0;
}

}  // namespace

// Skips the four JSON whitespace bytes for good but does not consume the byte it returns. Callers
// count on pos_ standing exactly on that byte.
std::optional<char> TextReader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

Failure TextReader::syntax(std::string_view text) const {
  // pos_ is the offset of the unread byte at fault; adding one makes the column include it. In "[1
  // 2]" the 2 is at offset 3 and is reported as column 4. At the end of the text the sum is capped
  // to the length.
  return Failure{std::string(text), std::min(pos_ + 1, text_.size())};
}

Failure TextReader::no_value() {
  return peek() ? syntax("expected value") : syntax("EOF while parsing a value");
}

Decoded<void> TextReader::enter() {
  // The level that brings the counter to zero is refused: with 3 left, two nested containers open
  // and the third fails. Each successful enter needs a leave once its container is closed.
  if (--depth_left_ == 0) return std::unexpected(syntax("recursion limit exceeded"));
  return {};
}

Decoded<unsigned> TextReader::hex4() {
  // The subtraction cannot wrap, as pos_ never passes the size. Moving to the end first makes the
  // error point at the end of the text, not at the start of the digits.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(here("EOF while parsing a string"));
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_++]);
    if (h < 0) return std::unexpected(here("invalid escape"));
    // For 00e9 `n` runs 0, 0, 14, 233.
    n = n * 16 + static_cast<unsigned>(h);
  }
  return n;
}

Decoded<void> TextReader::utf8_sequence() {
  // A length of 0 means no acceptable sequence starts here; the cursor then stays on the bad byte,
  // so the error points to it.
  const std::size_t n = base::sequence_length(text_, pos_);
  if (n == 0) return std::unexpected(syntax("invalid unicode code point"));
  pos_ += n;
  return {};
}

// Expects the opening quote to be consumed already and, on success, leaves the cursor just past
// the closing one.
Decoded<std::string> TextReader::string_body() {
  std::string out;
  bool sized = false;
  for (;;) {
    // Plain ASCII is copied as one run. The run ends at a quote, a backslash, a control byte or a
    // non-ASCII byte, since each of these needs a decision of its own.
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return std::unexpected(here("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // A long string with escapes (a file's content) is built in one allocation, not grown
    // to twice its size.
    if (!sized) {
      // Done once per string: raw_remaining scans ahead to the closing quote, and repeating it at
      // each stop would make the cost of a string with many escapes quadratic.
      sized = true;
      out.reserve(out.size() + raw_remaining(text_, pos_));
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t start = pos_;
      if (auto ok = utf8_sequence(); !ok) return std::unexpected(ok.error());
      out.append(text_.substr(start, pos_ - start));
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(here("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto n = hex4();
        if (!n) return std::unexpected(n.error());
        char32_t cp = *n;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return std::unexpected(here("EOF while parsing a string"));
            if (text_[pos_] != want) return std::unexpected(here("unexpected end of hex escape"));
            ++pos_;
          }
          auto n2 = hex4();
          if (!n2) return std::unexpected(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(here("lone leading surrogate in hex escape"));
          // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which
          // is 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
        }
        base::append_utf8(out, cp);
        break;
      }
      default: return std::unexpected(here("invalid escape"));
    }
  }
}

// Must be called with the cursor on a minus sign or a digit, as scalar() ensures; the first access
// is not bounds-checked.
Decoded<nlohmann::json> TextReader::number() {
  std::size_t start = pos_;
  bool negative = text_[pos_] == '-';
  auto at_end = [&] { return pos_ >= text_.size(); };
  // Requires at least one digit, which is what refuses "-", "1." and "1e".
  auto digits = [&]() -> Decoded<void> {
    if (at_end()) return std::unexpected(syntax("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(syntax("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    return {};
  };
  if (negative) ++pos_;
  // A leading zero stands alone: "0" and "0.5" pass, "01" is refused.
  if (!at_end() && text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return std::unexpected(syntax("invalid number"));
  } else if (auto d = digits(); !d) {
    return std::unexpected(d.error());
  }
  bool integral = true;
  if (!at_end() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (auto d = digits(); !d) return std::unexpected(d.error());
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto d = digits(); !d) return std::unexpected(d.error());
  }
  std::string_view lexeme = text_.substr(start, pos_ - start);
  // Integers stay exact while they fit: unsigned 64-bit without a sign, signed 64-bit with one.
  // Beyond that the conversion reports an error and control falls through to the double below, so
  // 18446744073709551616 becomes a float.
  if (integral) {
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), u);
      if (r.ec == std::errc()) return nlohmann::json(u);
    } else {
      std::int64_t s = 0;
      auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), s);
      // "-0" is a float: the sign must survive.
      if (r.ec == std::errc() && s != 0) return nlohmann::json(s);
    }
  }
  // The copy provides the terminating zero that strtod needs; the lexeme is a view into a longer
  // text.
  double d = std::strtod(std::string(lexeme).c_str(), nullptr);
  // A number too large for a double, such as 1e400, arrives as infinity and is refused.
  if (!std::isfinite(d)) return std::unexpected(here("number out of range"));
  return nlohmann::json(d);
}

Decoded<void> TextReader::literal(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return std::unexpected(here("EOF while parsing a value"));
    // The byte is consumed before it is compared, so after a mismatch the cursor is already past
    // it. What follows the word is not looked at: "nullx" passes here and the x is left for the
    // next step.
    if (text_[pos_++] != want) return std::unexpected(here("expected ident"));
  }
  return {};
}

// `first` is the byte peek() just returned, with the cursor still on it.
Decoded<nlohmann::json> TextReader::scalar(char first) {
  auto lit = [&](std::string_view rest, nlohmann::json v) -> Decoded<nlohmann::json> {
    ++pos_;
    if (auto ok = literal(rest); !ok) return std::unexpected(ok.error());
    return v;
  };
  switch (first) {
    case 'n': return lit("ull", nullptr);
    case 't': return lit("rue", true);
    case 'f': return lit("alse", false);
    case '"': {
      ++pos_;
      auto s = string_body();
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(std::move(*s));
    }
    default:
      if (first == '-' || is_digit(first)) return number();
      // The byte starts no value. no_value() peeks again, finds it and answers "expected value".
      return std::unexpected(no_value());
  }
}

Decoded<nlohmann::json> TextReader::value() {
  auto c = peek();
  if (!c) return std::unexpected(no_value());
  if (*c == '[') {
    if (auto ok = enter(); !ok) return std::unexpected(ok.error());
    eat();
    auto out = nlohmann::json::array();
    for (bool first = true;; first = false) {
      auto more = next_element(first);
      if (!more) return std::unexpected(more.error());
      // The closing bracket is seen but not consumed, so the eat() after the loop takes it. The
      // object branch works the same way.
      if (!*more) break;
      auto element = value();
      if (!element) return element;
      out.push_back(std::move(*element));
    }
    eat();
    // Gives the level back, so siblings do not add up: [[],[]] is two levels deep, not three.
    leave();
    return out;
  }
  if (*c == '{') {
    if (auto ok = enter(); !ok) return std::unexpected(ok.error());
    eat();
    auto out = nlohmann::json::object();
    for (bool first = true;; first = false) {
      auto more = next_member(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto name = member_name();
      if (!name) return std::unexpected(name.error());
      if (auto ok = colon(); !ok) return std::unexpected(ok.error());
      auto member = value();
      if (!member) return member;
      out[*name] = std::move(*member);  // a repeated name keeps its last value
    }
    eat();
    leave();
    return out;
  }
  return scalar(*c);
}

// Checks the syntax as strictly as value() does: scalars are decoded and then dropped, so a bad
// escape or an out-of-range number fails here too. For {"a":[1]} the stack grows to "{[", the 1
// completes a value, and the inner loop pops both closers and returns.
Decoded<void> TextReader::skip() {
  // An explicit stack instead of recursion: skipped values have no depth limit.
  std::string open;
  for (;;) {
    auto c = peek();
    if (!c) return std::unexpected(no_value());
    // Stays true for a scalar or an empty container. A container with content sets it to false,
    // and the outer loop goes on to read its first value.
    bool value_done = true;
    if (*c == '[' || *c == '{') {
      eat();
      open.push_back(*c);
      auto n = peek();
      if (*c == '[') {
        if (!n) return std::unexpected(syntax("EOF while parsing a list"));
        value_done = *n == ']';
      } else {
        if (!n) return std::unexpected(syntax("EOF while parsing an object"));
        if (*n != '}' && *n != '"') return std::unexpected(syntax("key must be a string"));
        value_done = *n == '}';
        if (!value_done) {
          // The name and colon are consumed here, so the next turn of the outer loop starts
          // directly on the member's value.
          eat();
          if (auto s = string_body(); !s) return std::unexpected(s.error());
          if (auto ok = colon(); !ok) return std::unexpected(ok.error());
        }
      }
      if (value_done) {
        eat();
        open.pop_back();
      } else {
        continue;
      }
    } else if (auto v = scalar(*c); !v) {
      return std::unexpected(v.error());
    }
    // A value is complete: close containers or step to the next element or member.
    for (;;) {
      // Tested before peeking, so the cursor stays right behind the skipped value and whatever
      // follows is left to the caller.
      if (open.empty()) return {};
      char top = open.back();
      bool list = top == '[';
      char closer = list ? ']' : '}';
      auto n = peek();
      if (!n) return std::unexpected(syntax(list ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (*n == closer) {
        eat();
        open.pop_back();
        // A closed container is itself a finished value of its parent, so the same checks run
        // again one level up.
        continue;
      }
      if (*n != ',') return std::unexpected(syntax(list ? "expected `,` or `]`" : "expected `,` or `}`"));
      eat();
      auto after = peek();
      if (!after) return std::unexpected(syntax("EOF while parsing a value"));
      if (*after == closer) return std::unexpected(syntax("trailing comma"));
      if (!list) {
        if (*after != '"') return std::unexpected(syntax("key must be a string"));
        eat();
        if (auto s = string_body(); !s) return std::unexpected(s.error());
        if (auto ok = colon(); !ok) return std::unexpected(ok.error());
      }
      // Leaves the inner loop alone; the outer loop then reads the value after the comma.
      break;
    }
  }
}

// Containers are named from their opening bracket without being read. A scalar is read in full so
// that the message can show it, and if it is malformed its own syntax error is returned instead of
// the type error.
Failure TextReader::invalid_type_here(std::string_view expected) {
  auto c = peek();
  if (!c) return no_value();
  if (*c == '[') return here(invalid_type("sequence", expected));
  if (*c == '{') return here(invalid_type("map", expected));
  auto v = scalar(*c);
  if (!v) return v.error();
  return here(invalid_type(describe_value(*v), expected));
}

// On true the comma is consumed and the cursor is on the element's first byte; on false it is
// still on the closing bracket. `first` must be true just for the first call in an array. For
// "[,1]" that call returns true, and reading the element then fails on the comma.
Decoded<bool> TextReader::next_element(bool first) {
  auto c = peek();
  if (!c) return std::unexpected(syntax("EOF while parsing a list"));
  if (*c == ']') return false;
  if (!first) {
    if (*c != ',') return std::unexpected(syntax("expected `,` or `]`"));
    eat();
    c = peek();
    if (!c) return std::unexpected(syntax("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(syntax("trailing comma"));
  }
  return true;
}

Decoded<bool> TextReader::next_member(bool first) {
  auto c = peek();
  if (!c) return std::unexpected(syntax("EOF while parsing an object"));
  if (*c == '}') return false;
  if (!first) {
    if (*c != ',') return std::unexpected(syntax("expected `,` or `}`"));
    eat();
    c = peek();
    if (!c) return std::unexpected(syntax("EOF while parsing a value"));
    if (*c == '}') return std::unexpected(syntax("trailing comma"));
  }
  // The quote is left unconsumed for member_name().
  if (*c != '"') return std::unexpected(syntax("key must be a string"));
  return true;
}

Decoded<std::string> TextReader::member_name() {
  // Takes the opening quote without checking it, so next_member() must have returned true just
  // before.
  eat();
  return string_body();
}

Decoded<void> TextReader::colon() {
  auto c = peek();
  if (!c) return std::unexpected(syntax("EOF while parsing an object"));
  if (*c != ':') return std::unexpected(syntax("expected `:`"));
  eat();
  return {};
}

// For a caller that has read the elements it wants and expects the end. With two elements read
// from [1,2,3], the comma is consumed, the 3 is seen, and the answer is "trailing characters".
Decoded<void> TextReader::close_array() {
  auto c = peek();
  if (!c) return std::unexpected(syntax("EOF while parsing a list"));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    auto n = peek();
    if (n && *n == ']') return std::unexpected(syntax("trailing comma"));
  }
  return std::unexpected(syntax("trailing characters"));
}

Decoded<void> TextReader::close_object() {
  auto c = peek();
  if (!c) return std::unexpected(syntax("EOF while parsing an object"));
  if (*c == '}') {
    eat();
    return {};
  }
  // Unlike in close_array, the comma alone decides the message; the byte after it is not examined.
  if (*c == ',') return std::unexpected(syntax("trailing comma"));
  return std::unexpected(syntax("trailing characters"));
}

// Best effort after an earlier failure: it reports nothing itself, so that failure stays the one
// returned. Moving the cursor matters for a failure without an offset, because render() then falls
// back to pos_.
void TextReader::close_after_failure(char closer) {
  auto c = peek();
  if (c && *c == closer) eat();
}

Decoded<void> TextReader::finish() {
  // peek() skips trailing whitespace, so a final newline is accepted.
  if (peek()) return std::unexpected(syntax("trailing characters"));
  return {};
}

// Lines count from 1 and columns are bytes since the last newline, so a two-byte character counts
// as two. With x wrong in the second line " x]", the offset lies just past the x and the column is
// 2. The scan starts at the beginning of the text, a cost paid on failure only.
std::string TextReader::render(const Failure& f) const {
  std::size_t at = std::min(f.at.value_or(pos_), text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return f.text + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  TextReader reader(text);
  auto value = reader.value();
  if (!value) return std::unexpected(reader.render(value.error()));
  // value() stops after the first complete value, so without this check "1 2" would be accepted as
  // 1.
  if (auto end = reader.finish(); !end) return std::unexpected(reader.render(end.error()));
  return std::move(*value);
}

}  // namespace host::records
