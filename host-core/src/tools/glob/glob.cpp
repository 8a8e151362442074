/*
 * Translates a glob into regular expression text in one left-to-right pass, then compiles that
 * text into a matcher. Each turn of the loop reads one construct and appends its translation to
 * out_, while pos_ holds the reading position and depth_ the number of open braces. The first
 * error ends the pass and travels up as plain text, to which compile() adds the pattern.
 */
#include "tools/glob/glob.hpp"

#include <cstdio>
#include <vector>

#include "core/base/utf8.hpp"

namespace host::tools {
namespace {

// ASCII outside letters, digits and '_' goes out as a hex escape, so no glob character acts as
// regex syntax: '.' becomes \x{2E}. The same holds inside a class, where '^' as \x{5E} cannot
// negate and ']' as \x{5D} cannot close.
void append_literal(std::string& out, char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' || cp >= 0x80) {
    base::append_utf8(out, cp);
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

std::string quote(char32_t cp) {
  std::string s;
  base::append_utf8(s, cp);
  return s;
}

class Translator {
 public:
  Translator(std::string_view pattern, Backslash backslash) : text_(pattern), backslash_(backslash) {}

  std::expected<std::string, std::string> run() {
    // The matcher searches, which would accept a hit anywhere in the path; the two anchors make
    // the whole candidate count.
    out_ = "\\A(?:";
    while (pos_ < text_.size()) {
      std::size_t at = pos_;
      char32_t cp = next();
      if (auto st = step(cp, at); !st) return std::unexpected(st.error());
    }
    if (depth_ > 0) return std::unexpected("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    out_ += ")\\z";
    return out_;
  }

 private:
  char32_t next() { return base::next_code_point(text_, pos_); }
  // Gives 0 at the end of the text, so callers that must tell the end from a character ask
  // at_end() first.
  char32_t peek() const {
    std::size_t p = pos_;
    return p < text_.size() ? base::next_code_point(text_, p) : 0;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool is_separator(char32_t cp) const { return cp == '/' || (cp == '\\' && backslash_ == Backslash::separator); }
  // Where a `**` may begin or end a whole component.
  bool opens_component(std::size_t at) const {
    // `at` is the offset of the first star, as pos_ has already moved past both. One byte back is
    // enough: no byte of a multi-byte UTF-8 character equals '/', '{' or ','.
    if (at == 0) return true;
    char prev = text_[at - 1];
    return is_separator(static_cast<unsigned char>(prev)) || (depth_ > 0 && (prev == '{' || prev == ','));
  }
  bool closes_component() const {
    if (at_end()) return true;
    char32_t n = peek();
    return is_separator(n) || (depth_ > 0 && (n == '}' || n == ','));
  }

  std::expected<void, std::string> step(char32_t cp, std::size_t at) {
    switch (cp) {
      case '*':
        if (peek() == '*') {
          next();
          if (opens_component(at) && closes_component()) {
            if (!at_end() && is_separator(peek())) {
              next();
              out_ += "(?:.*/)?";  // zero or more whole components
            } else {
              out_ += ".*";
            }
            return {};
          }
        }
        // A `**` inside a component lands here with both stars read and acts as one: "a**b"
        // becomes a[^/]*b.
        out_ += "[^/]*";
        return {};
      case '?':
        out_ += "[^/]";
        return {};
      case '[':
        return char_class();
      case '{':
        // Groups may nest, and "{a,b}" becomes (?:a|b). run() reports a group still open at the
        // end.
        ++depth_;
        out_ += "(?:";
        return {};
      case '}':
        if (depth_ == 0) return std::unexpected("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        --depth_;
        out_ += ")";
        return {};
      case ',':
        if (depth_ > 0) {
          out_ += "|";
        } else {
          append_literal(out_, cp);
        }
        return {};
      case '/':
        out_ += "/";
        return {};
      case '\\':
        if (backslash_ == Backslash::separator) {
          out_ += "/";
          return {};
        }
        if (at_end()) return std::unexpected("dangling '\\'");
        append_literal(out_, next());
        return {};
      default:
        append_literal(out_, cp);
        return {};
    }
  }

  // Starts just after '['. The "(?!/)" put before a positive class is needed because a range can
  // span the separator: "[+-9]" runs from 0x2B to 0x39 and '/' is 0x2F.
  std::expected<void, std::string> char_class() {
    bool negated = false;
    if (!at_end() && (peek() == '!' || peek() == '^')) {
      next();
      negated = true;
    }
    std::string body;
    bool first = true;
    for (;;) {
      if (at_end()) return std::unexpected("unclosed character class; missing ']'");
      char32_t cp = next();
      // A ']' in first place, also after '!' or '^', is a member: "[]a]" matches ']' or 'a', and
      // "[]" alone is unclosed.
      if (cp == ']' && !first) break;
      first = false;
      if (cp == '\\' && backslash_ == Backslash::escape) {
        if (at_end()) return std::unexpected("unclosed character class; missing ']'");
        cp = next();
      }
      // A range: `a-z`; a `-` first or last in the class is itself.
      if (!at_end() && peek() == '-') {
        std::size_t save = pos_;
        next();
        if (!at_end() && peek() != ']') {
          char32_t hi = next();
          if (hi == '\\' && backslash_ == Backslash::escape && !at_end()) hi = next();
          // Bounds compare by code point, so "[z-a]" is refused and "[a-a]" passes.
          if (hi < cp) return std::unexpected("invalid range; '" + quote(cp) + "' > '" + quote(hi) + "'");
          append_literal(body, cp);
          body += "-";
          append_literal(body, hi);
          continue;
        }
        // In "[a-]" the '-' has no upper bound; stepping back lets the next turn read it as a
        // plain member.
        pos_ = save;
      }
      append_literal(body, cp);
    }
    // A class never matches a separator.
    out_ += negated ? "[^/" + body + "]" : "(?!/)[" + body + "]";
    return {};
  }

  std::string_view text_;
  Backslash backslash_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> glob_to_regex(std::string_view pattern, Backslash backslash) {
  return Translator(pattern, backslash).run();
}

std::expected<GlobMatcher, std::string> GlobMatcher::compile(std::string_view pattern, Backslash backslash) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected("error parsing glob '" + std::string(pattern) + "': " + reason);
  };
  auto regex_text = glob_to_regex(pattern, backslash);
  if (!regex_text) return fail(regex_text.error());
  // DOTALL: a file name may hold a line feed, and `*` matches it like any other character.
  auto regex = Regex::compile("(?s)" + *regex_text);
  if (!regex) return fail(regex.error());
  return GlobMatcher(std::move(*regex));
}

}  // namespace host::tools
