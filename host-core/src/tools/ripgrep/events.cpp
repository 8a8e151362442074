#include "tools/ripgrep/events.hpp"

#include <cstring>
#include <optional>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host::tools::ripgrep_detail {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() {
    ws();
    return p_ == end_;
  }
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  // A string, decoded into `out` when given. The caller has checked the text is UTF-8.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    if (out) out->clear();
    for (;;) {
      const char* run = p_;
      p_ = plain_run_end(p_, end_);
      if (out) out->append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  // A number; `unsigned_value` is set when it is a non-negative integer that fits.
  bool number(std::optional<std::uint64_t>* unsigned_value) {
    ws();
    const char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      integral = false;
    }
    if (!unsigned_value) return true;
    unsigned_value->reset();
    if (!integral || negative) return true;
    std::uint64_t v = 0;
    for (const char* d = start; d < int_end; ++d) {
      const std::uint64_t digit_value = static_cast<std::uint64_t>(*d - '0');
      if (v > (UINT64_MAX - digit_value) / 10) return true;  // too large for an integer
      v = v * 10 + digit_value;
    }
    *unsigned_value = v;
    return true;
  }

  // Any value, checked and passed over without recursion.
  bool skip_value() {
    Nesting open;  // the containers entered, '{' or '['
    for (;;) {
      ws();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (eat(c == '{' ? '}' : ']')) {
          if (!after_value(open)) return false;
        } else {
          open.push_back(c);
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      } else if (!after_value(open)) {
        return false;
      }
      if (open.empty()) return true;
    }
  }

  // A member's key and its colon.
  bool key(std::string& out) { return string(&out) && eat(':'); }

  // Whether the next value is of the kind.
  bool next_is_string() { return peek('"'); }
  bool next_is_object() { return peek('{'); }
  bool next_is_number() {
    ws();
    return p_ < end_ && (*p_ == '-' || digit(*p_));
  }

 private:
  // The containers a skipped value has open. rg's values nest two or three deep, so the
  // heap is touched only past that.
  class Nesting {
   public:
    bool empty() const { return size_ == 0; }
    char back() const { return size_ <= kInline ? inline_[size_ - 1] : deep_.back(); }
    void push_back(char c) {
      if (size_ < kInline) inline_[size_] = c;
      else deep_.push_back(c);
      ++size_;
    }
    void pop_back() {
      if (size_ > kInline) deep_.pop_back();
      --size_;
    }

   private:
    static constexpr std::size_t kInline = 16;
    char inline_[kInline];
    std::vector<char> deep_;  // the containers past the first kInline
    std::size_t size_ = 0;
  };

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  static bool is_plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

  // The end of the bytes that stand for themselves inside a string: a quote, a backslash or
  // a control byte ends them. Lines of source text are long, so sixteen bytes at a time.
  static const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(b, below_space), below_space);
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)), control);
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (p < end && is_plain(*p)) ++p;
    return p;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      std::uint32_t v;
      if (h >= '0' && h <= '9') v = static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v = static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v = static_cast<std::uint32_t>(h - 'A' + 10);
      else return false;
      out = out * 16 + v;
    }
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  bool member_key() { return string(nullptr) && eat(':'); }

  // After a value inside the open containers: a comma and the next member, or the closers.
  bool after_value(Nesting& open) {
    while (!open.empty()) {
      const char kind = open.back();
      if (eat(',')) return kind == '{' ? member_key() : true;
      if (!eat(kind == '{' ? '}' : ']')) return false;
      open.pop_back();
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// Calls `on_member(key)` for each member of the object that comes next; the callback reads
// the value. False when the text is not an object.
template <class OnMember>
bool object(Reader& r, std::string& key, OnMember&& on_member) {
  if (!r.eat('{')) return false;
  if (r.eat('}')) return true;
  for (;;) {
    if (!r.key(key)) return false;
    if (!on_member(key)) return false;
    if (r.eat(',')) continue;
    return r.eat('}');
  }
}

// A string member, kept when it is one and forgotten when a later one is not.
bool string_member(Reader& r, bool& has, std::string& out) {
  has = r.next_is_string();
  if (!has) return r.skip_value();
  return r.string(&out);
}

// {"text": …} and other members; `bytes` only where the caller asks for it.
bool text_object(Reader& r, std::string& key, bool& has_text, std::string& text, bool* has_bytes,
                 std::string* bytes) {
  has_text = false;
  if (has_bytes) *has_bytes = false;
  if (!r.next_is_object()) return r.skip_value();
  return object(r, key, [&](const std::string& k) {
    if (k == "text") return string_member(r, has_text, text);
    if (bytes && k == "bytes") return string_member(r, *has_bytes, *bytes);
    return r.skip_value();
  });
}

}  // namespace

bool MatchEventReader::read(std::string_view line) {
  Reader r(line);
  bool is_match = false;
  MatchEvent& out = event_;
  // Emptied, not freed: the strings keep their room for the next line.
  auto clear = [&] {
    out.has_path = out.has_text = out.has_bytes = false;
    out.line_number = 0;
  };
  clear();
  const bool parsed = object(r, key_, [&](const std::string& k) {
    if (k == "type") {
      if (!r.next_is_string()) {
        is_match = false;
        return r.skip_value();
      }
      if (!r.string(&type_)) return false;
      is_match = type_ == "match";
      return true;
    }
    if (k != "data") return r.skip_value();
    clear();
    if (!r.next_is_object()) return r.skip_value();
    return object(r, key_, [&](const std::string& d) {
      if (d == "path") return text_object(r, key_, out.has_path, out.path, nullptr, nullptr);
      if (d == "lines") return text_object(r, key_, out.has_text, out.text, &out.has_bytes, &out.bytes);
      if (d == "line_number") {
        if (!r.next_is_number()) {
          out.line_number = 0;
          return r.skip_value();
        }
        std::optional<std::uint64_t> n;
        if (!r.number(&n)) return false;
        out.line_number = n.value_or(0);
        return true;
      }
      return r.skip_value();
    });
  });
  return parsed && r.at_end() && is_match;
}

}  // namespace host::tools::ripgrep_detail
