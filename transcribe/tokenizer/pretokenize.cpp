// Splitting text into words before byte-pair merging. The rules are written
// out by hand over code-point classes instead of using a regex engine.
#include "tokenizer/unicode.hpp"

namespace transcribe::unicode {
namespace {

enum class Class { Letter, Number, Whitespace, Other };

// The order of the tests decides for a code point with several flags: letter wins over number, and
// number over whitespace. Punctuation, symbols, marks and the rest fall into Other.
Class class_of(uint32_t cp) {
  uint16_t f = codepoint_flags(cp);
  if (f & CPT_LETTER) return Class::Letter;
  if (f & CPT_NUMBER) return Class::Number;
  if (f & CPT_WHITESPACE) return Class::Whitespace;
  return Class::Other;
}

bool is_newline(uint32_t cp) { return cp == '\r' || cp == '\n'; }

// Finds where the word starting at a given position ends. Classes are computed once up front. The
// code-point vector is held by reference and must outlive the object.
class Splitter {
 public:
  explicit Splitter(const std::vector<uint32_t>& cps) : cps_(cps), n_(cps.size()) {
    classes_.reserve(n_);
    for (uint32_t cp : cps) classes_.push_back(class_of(cp));
  }

  Class cls(size_t i) const { return classes_[i]; }

  // Returns the end of the run, which equals from when nothing matches or from is already at the
  // end.
  size_t run(size_t from, Class c, size_t limit = SIZE_MAX) const {
    size_t e = from;
    while (e < n_ && e - from < limit && cls(e) == c) ++e;
    return e;
  }

  // 's 't 'm 'd 're 've 'll; 0 when there is none at p.
  size_t contraction(size_t p, bool any_case) const {
    // The result is an end position, not a length: "'re" at 3 gives 6. It is at least 2 for a
    // match, which leaves 0 free to mean none.
    if (cps_[p] != '\'' || p + 1 >= n_) return 0;
    auto low = [&](size_t i) { return any_case ? ascii_tolower(cps_[i]) : cps_[i]; };
    uint32_t a = low(p + 1);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
    if (p + 2 >= n_) return 0;
    uint32_t b = low(p + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return p + 3;
    return 0;
  }

  // A whitespace run; its last code point starts the next word when text follows.
  size_t whitespace(size_t p) const {
    size_t e = run(p, Class::Whitespace);
    size_t w = e - p;
    // In "a   b" the run covers 1 to 4 and the word ends at 3, so the last space goes on to form "
    // b".
    if (w > 1 && e < n_) return e - 1;
    if (w > 0) return e;
    return p + 1;
  }

  size_t gpt2(size_t p) const {
    if (size_t e = contraction(p, false)) return e;
    // One plain space joins the run that follows it, so "hello world" splits into "hello" and "
    // world". A tab or newline is not joined this way.
    size_t q = cps_[p] == ' ' ? p + 1 : p;
    if (q < n_) {
      Class c = cls(q);
      if (c != Class::Whitespace) return run(q, c);
    }
    return whitespace(p);
  }

  size_t qwen2(size_t p, bool granite) const {
    if (size_t e = contraction(p, true)) return e;
    uint32_t c = cps_[p];
    Class cc = cls(p);
    // One code point that is neither newline nor number may lead a run of letters, so "(hello" is
    // one word.
    if (!is_newline(c) && cc != Class::Number &&
        (cc == Class::Letter || (p + 1 < n_ && cls(p + 1) == Class::Letter))) {
      return run(p + 1, Class::Letter);
    }
    // "1234" becomes "123" and "4" under Granite, but four words under Qwen2.
    if (cc == Class::Number) return granite ? run(p, Class::Number, 3) : p + 1;
    bool space = c == ' ' && p + 1 < n_;
    Class f = space ? cls(p + 1) : cc;
    // A run of Other takes an optional space before it and the newlines after it: " !!" plus a
    // line break is one word.
    if (f == Class::Other) {
      size_t e = run(space ? p + 1 : p, Class::Other);
      while (e < n_ && is_newline(cps_[e])) ++e;
      return e;
    }
    size_t e = run(p, Class::Whitespace);
    // Whitespace containing a newline is cut after its last newline, and what remains starts the
    // next word.
    size_t after_newline = 0;
    for (size_t i = p; i < e; ++i)
      if (is_newline(cps_[i])) after_newline = i + 1;
    if (after_newline) return after_newline;
    return whitespace(p);
  }

 private:
  const std::vector<uint32_t>& cps_;
  size_t n_;
  std::vector<Class> classes_;
};

}  // namespace

// The words touch without gaps, so joined together they give back the input.
std::vector<std::pair<size_t, size_t>> split_words(const std::vector<uint32_t>& cps, PreRules rules) {
  std::vector<std::pair<size_t, size_t>> words;
  Splitter s(cps);
  size_t p = 0;
  while (p < cps.size()) {
    size_t e = rules == PreRules::Gpt2 ? s.gpt2(p) : s.qwen2(p, rules == PreRules::Granite);
    if (e <= p) e = p + 1;  // every rule consumes at least one code point
    words.emplace_back(p, e);
    p = e;
  }
  return words;
}

std::vector<std::string> pretokenize_gpt2_raw(std::string_view text) {
  std::vector<uint32_t> cps = to_codepoints(text);
  std::vector<std::string> words;
  for (auto [b, e] : split_words(cps, PreRules::Gpt2)) {
    std::string w;
    for (size_t i = b; i < e; ++i) w += encode_utf8(cps[i]);
    words.push_back(std::move(w));
  }
  return words;
}

std::vector<std::string> pretokenize_byte_level(std::string_view text, PreRules rules) {
  std::vector<uint32_t> cps = to_codepoints(text);
  std::vector<std::string> words;
  // Looked up once per call, so the loop below does not go through byte_to_unicode for each byte
  // of text.
  std::string spelled[256];
  for (int b = 0; b < 256; ++b) spelled[b] = byte_to_unicode(static_cast<uint8_t>(b));
  for (auto [b, e] : split_words(cps, rules)) {
    // A space followed by U+00E9 is the bytes 20 C3 A9, spelled U+0120, U+00C3, U+00A9. The cast
    // to uint8_t below matters where char is signed, since C3 would otherwise be a negative index.
    std::string w;
    for (size_t i = b; i < e; ++i)
      for (char ch : encode_utf8(cps[i])) w += spelled[static_cast<uint8_t>(ch)];
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace transcribe::unicode
