#include "tools/search/line_filter.hpp"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace host::tools {
namespace {

using ByteSet = std::bitset<128>;  // ASCII only: a position that could hold more is no position
using Run = std::vector<ByteSet>;

constexpr std::size_t kMaxPositions = 64;
constexpr double kMinBits = 10;  // a run that rules out less is not worth the pass
constexpr std::size_t kMaxAnchored = 4;  // alternatives looked for by their anchors at once

// How common a byte is in source text, roughly: lower is rarer. Anchors go where it is lowest.
int commonness(unsigned c) {
  static constexpr std::string_view kLowerByFrequency = "zqjxkvbywgpfmucdlhrsniotae";
  if (c >= 'a' && c <= 'z') return 10 + static_cast<int>(kLowerByFrequency.find(static_cast<char>(c)));
  if (c == ' ' || c == '\t' || c == '_' || c == '(' || c == ')' || c == ',' || c == ';') return 40;
  if (c >= '0' && c <= '9') return 8;
  return 5;
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// How much a run rules out: the bits of choice it leaves per position, summed.
double bits_of(const Run& run) {
  double bits = 0;
  for (const ByteSet& s : run) bits += 7 - std::log2(static_cast<double>(s.count()));
  return bits;
}

// The set as at most three ranges of bytes, when it is that simple.
std::optional<std::array<std::pair<unsigned char, unsigned char>, 3>> range_list(const ByteSet& s, std::size_t& n) {
  std::array<std::pair<unsigned char, unsigned char>, 3> out{};
  n = 0;
  for (unsigned c = 0; c < 128;) {
    if (!s[c]) {
      ++c;
      continue;
    }
    unsigned end = c;
    while (end + 1 < 128 && s[end + 1]) ++end;
    if (n == out.size()) return std::nullopt;
    out[n++] = {static_cast<unsigned char>(c), static_cast<unsigned char>(end)};
    c = end + 1;
  }
  return out;
}

// Reads one alternative after another at the pattern's top level and keeps the best run of
// each. Whatever it does not know for certain either ends a run (it may match more than
// ASCII bytes, or nothing fixed) or gives up on the whole pattern.
class Reader {
 public:
  Reader(std::string_view p, bool caseless) : p_(p), caseless_(caseless) {}

  std::optional<std::vector<Run>> read() {
    std::vector<Run> alternatives;
    Run current, best;
    auto end_run = [&] {
      if (bits_of(current) > bits_of(best)) best = current;
      current.clear();
    };
    while (i_ < p_.size()) {
      const unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '|') {
        ++i_;
        end_run();
        alternatives.push_back(std::move(best));
        best.clear();
        continue;
      }
      std::optional<ByteSet> atom;  // none: it matches something other than a fixed ASCII byte
      bool zero_width = false;
      if (c == '(') {
        if (!skip_group()) return std::nullopt;
      } else if (c == '[') {
        auto set = read_class();
        if (!set) return std::nullopt;
        atom = *set;
      } else if (c == '\\') {
        if (i_ + 1 >= p_.size()) return std::nullopt;
        const unsigned char e = static_cast<unsigned char>(p_[i_ + 1]);
        i_ += 2;
        if (!is_alnum(e) && e < 0x80) {
          atom = single(e);
        } else if (e == 't') {
          atom = single('\t');
        } else if (std::strchr("bBAzZG", e)) {
          zero_width = true;
        } else if (std::strchr("dDwWsShHvVRX", e) || (e == 'N' && (i_ >= p_.size() || p_[i_] != '{'))) {
          // may match a character beyond ASCII
        } else {
          return std::nullopt;
        }
      } else if (c == '^' || c == '$') {
        ++i_;
        zero_width = true;
      } else if (c == '.') {
        ++i_;
      } else if (c >= 0x80) {
        ++i_;
        while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80) ++i_;
      } else if (c < 0x20 || c == 0x7F || std::strchr(")]}*+?{", c)) {
        return std::nullopt;
      } else {
        ++i_;
        atom = single(c);
      }
      auto count = read_quantifier();
      if (!count) return std::nullopt;
      if (zero_width) {
        end_run();
        continue;
      }
      if (atom && caseless_) atom = with_cases(*atom);
      if (!atom || count->first == 0) {
        end_run();
        continue;
      }
      for (std::size_t k = 0; k < count->first && current.size() < kMaxPositions; ++k) current.push_back(*atom);
      if (count->second || current.size() >= kMaxPositions) end_run();  // what follows lies at no fixed offset
    }
    end_run();
    alternatives.push_back(std::move(best));
    for (const Run& run : alternatives) {
      if (bits_of(run) < kMinBits) return std::nullopt;
    }
    return alternatives;
  }

 private:
  static ByteSet single(unsigned char c) {
    ByteSet s;
    s.set(c);
    return s;
  }

  // Caseless letters take both cases; k and s also match non-ASCII characters (the Kelvin
  // sign, the long s), so a set holding them is no position.
  static std::optional<ByteSet> with_cases(ByteSet s) {
    for (unsigned char c = 'a'; c <= 'z'; ++c) {
      const unsigned char upper = static_cast<unsigned char>(c - 'a' + 'A');
      if (s[c] || s[upper]) {
        if (c == 'k' || c == 's') return std::nullopt;
        s.set(c);
        s.set(upper);
      }
    }
    return s;
  }

  // ?, *, +, {n}, {n,}, {n,m}, each perhaps lazy or possessive: the least count and whether
  // the count varies.
  std::optional<std::pair<std::size_t, bool>> read_quantifier() {
    if (i_ >= p_.size()) return std::pair<std::size_t, bool>{1, false};
    const char c = p_[i_];
    std::pair<std::size_t, bool> q{1, false};
    if (c == '?' || c == '*') {
      q = {0, true};
      ++i_;
    } else if (c == '+') {
      q = {1, true};
      ++i_;
    } else if (c == '{') {
      std::size_t j = i_ + 1;
      auto number = [&](std::size_t& out) {
        const std::size_t start = j;
        out = 0;
        while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9' && j - start < 6) out = out * 10 + (p_[j++] - '0');
        return j > start;
      };
      std::size_t low = 0, high = 0;
      if (!number(low)) return std::nullopt;  // a brace that is no count: not worth knowing
      bool varies = false;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        varies = !number(high) || high != low;
      }
      if (j >= p_.size() || p_[j] != '}') return std::nullopt;
      i_ = j + 1;
      q = {low, varies};
    } else {
      return q;
    }
    if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) ++i_;
    if (i_ < p_.size() && std::strchr("?*+{", p_[i_])) return std::nullopt;
    return q;
  }

  // A class of ASCII bytes; a negated one, one with POSIX names, escapes other than
  // punctuation or a byte beyond ASCII gives up.
  std::optional<ByteSet> read_class() {
    ++i_;  // '['
    if (i_ < p_.size() && p_[i_] == '^') return std::nullopt;
    ByteSet s;
    bool first = true;
    auto member = [&]() -> std::optional<unsigned char> {
      const unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c >= 0x80 || c < 0x20 || c == 0x7F) return std::nullopt;
      if (c == '[' && i_ + 1 < p_.size() && (p_[i_ + 1] == ':' || p_[i_ + 1] == '.' || p_[i_ + 1] == '=')) return std::nullopt;
      if (c != '\\') {
        ++i_;
        return c;
      }
      if (i_ + 1 >= p_.size()) return std::nullopt;
      const unsigned char e = static_cast<unsigned char>(p_[i_ + 1]);
      i_ += 2;
      if (e == 't') return '\t';
      if (is_alnum(e) || e >= 0x80) return std::nullopt;
      return e;
    };
    while (i_ < p_.size()) {
      if (p_[i_] == ']' && !first) {
        ++i_;
        return s;
      }
      first = false;
      auto low = member();
      if (!low) return std::nullopt;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        auto high = member();
        if (!high || *high < *low) return std::nullopt;
        for (unsigned c = *low; c <= *high; ++c) s.set(c);
      } else {
        s.set(*low);
      }
    }
    return std::nullopt;
  }

  // A group of any kind but those that set options or verbs, passed over whole.
  bool skip_group() {
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') return false;
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '?') {
      const char k = i_ + 2 < p_.size() ? p_[i_ + 2] : '\0';
      if (!std::strchr(":=!<P'>", k) || k == '\0') return false;
    }
    int depth = 0;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        if (i_ + 1 < p_.size() && (p_[i_ + 1] == 'Q' || p_[i_ + 1] == 'E')) return false;
        i_ += 2;
        continue;
      }
      if (c == '[') {
        // Its end, as PCRE reads it: a ']' first is a member, escapes are skipped.
        ++i_;
        if (i_ < p_.size() && p_[i_] == '^') ++i_;
        if (i_ < p_.size() && p_[i_] == ']') ++i_;
        while (i_ < p_.size() && p_[i_] != ']') {
          if (p_[i_] == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') return false;
          i_ += p_[i_] == '\\' ? 2 : 1;
        }
        if (i_ >= p_.size()) return false;
        ++i_;
        continue;
      }
      if (c == '(') {
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') return false;
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '?') {
          const char k = i_ + 2 < p_.size() ? p_[i_ + 2] : '\0';
          if (!std::strchr(":=!<P'>", k) || k == '\0') return false;
        }
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) {
          ++i_;
          return true;
        }
      }
      ++i_;
    }
    return false;
  }

  std::string_view p_;
  bool caseless_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<LineFilter> LineFilter::from_pattern(std::string_view pattern, bool caseless) {
  auto alternatives = Reader(pattern, caseless).read();
  if (!alternatives || alternatives->empty() || alternatives->size() > kMaxPositions) return std::nullopt;
  LineFilter f;
  const std::size_t share = kMaxPositions / alternatives->size();
  std::size_t bit = 0;
  f.anchored_ = alternatives->size() <= kMaxAnchored;
  auto ranges_of = [](const ByteSet& set) -> std::optional<Ranges> {
    std::size_t n = 0;
    auto list = range_list(set, n);
    if (!list) return std::nullopt;
    Ranges r;
    r.count = n;
    for (std::size_t k = 0; k < n; ++k) {
      r.low[k] = (*list)[k].first;
      r.span[k] = static_cast<unsigned char>((*list)[k].second - (*list)[k].first);
    }
    return r;
  };
  for (Run& run : *alternatives) {
    if (run.size() > share) run.resize(share);  // the start of a run any match holds is one too
    Alternative alt;
    alt.first_bit = bit;
    alt.length = run.size();
    // The two rarest positions that a few ranges describe.
    int best = -1, next = -1;
    for (std::size_t k = 0; k < run.size(); ++k) {
      if (!ranges_of(run[k])) continue;
      int cost = 0;
      for (unsigned c = 0; c < 128; ++c) cost += run[k][c] ? commonness(c) : 0;
      if (best < 0 || cost < best) {
        next = best;
        alt.second = alt.first;
        best = cost;
        alt.first = k;
      } else if (next < 0 || cost < next) {
        next = cost;
        alt.second = k;
      }
    }
    if (next < 0) {
      f.anchored_ = false;
    } else {
      alt.first_set = *ranges_of(run[alt.first]);
      alt.second_set = *ranges_of(run[alt.second]);
    }
    f.reach_ = std::max({f.reach_, alt.first, alt.second});
    f.shortest_ = f.alternatives_.empty() ? alt.length : std::min(f.shortest_, alt.length);
    f.alternatives_.push_back(alt);
    f.starts_ |= std::uint64_t{1} << bit;
    for (const ByteSet& s : run) {
      for (unsigned c = 0; c < 128; ++c) {
        if (s[c]) f.table_[c] |= std::uint64_t{1} << bit;
      }
      ++bit;
    }
    f.ends_ |= std::uint64_t{1} << (bit - 1);
  }
  if (alternatives->size() == 1) {
    const Run& run = alternatives->front();
    std::string literal;
    for (const ByteSet& s : run) {
      if (s.count() != 1) break;
      for (unsigned c = 0; c < 128; ++c) {
        if (s[c]) literal.push_back(static_cast<char>(c));
      }
    }
    if (literal.size() == run.size()) f.literal_ = std::move(literal);
  }
  return f;
}

std::size_t LineFilter::find(std::string_view text, std::size_t from) const {
  if (from >= text.size()) return std::string_view::npos;
  // Two rare bytes tested 32 at a time beat memmem on a literal whose first bytes are common.
  if (!literal_.empty() && !anchored_) {
    const void* hit = ::memmem(text.data() + from, text.size() - from, literal_.data(), literal_.size());
    if (!hit) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + literal_.size() - 1;
  }
  if (anchored_) return find_by_anchors(text, from);
  // Shift-and: bit i of `d` says the bytes up to here end a prefix of i + 1 positions.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::uint64_t d = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    d = ((d << 1) | starts_) & table_[p[i]];
    if (d & ends_) return i;
  }
  return std::string_view::npos;
}

// Whether some alternative's run starts at `start`, all of it inside [from, text end).
bool LineFilter::holds_run(std::string_view text, std::size_t from, std::size_t start) const {
  if (start < from) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (const Alternative& a : alternatives_) {
    if (start + a.length > text.size()) continue;
    std::size_t k = 0;
    while (k < a.length && (table_[p[start + k]] >> (a.first_bit + k) & 1)) ++k;
    if (k == a.length) return true;
  }
  return false;
}

// Sixteen (or 32) possible run starts at a time: those where each alternative's two rarest
// positions hold bytes of their sets; each such start is then checked whole. Starts come in
// order, so the first run confirmed lies in the first line that holds one. `s` ends where
// the blocks stopped.
#if defined(__SSE2__)
std::size_t LineFilter::scan_blocks_sse2(std::string_view text, std::size_t from, std::size_t& s) const {
  const char* p = text.data();
  for (; s + reach_ + 16 <= text.size(); s += 16) {
    __m128i hit = _mm_setzero_si128();
    for (const Alternative& a : alternatives_) {
      auto in = [&](std::size_t at, const Ranges& r) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + at));
        __m128i m = _mm_setzero_si128();
        for (std::size_t k = 0; k < r.count; ++k) {
          const __m128i span = _mm_set1_epi8(static_cast<char>(r.span[k]));
          const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(r.low[k])));
          m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(d, span), span));
        }
        return m;
      };
      hit = _mm_or_si128(hit, _mm_and_si128(in(a.first, a.first_set), in(a.second, a.second_set)));
    }
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      const std::size_t start = s + static_cast<std::size_t>(__builtin_ctz(mask));
      if (holds_run(text, from, start)) return start;
    }
  }
  return std::string_view::npos;
}

__attribute__((target("avx2"))) std::size_t LineFilter::scan_blocks_avx2(std::string_view text, std::size_t from,
                                                                         std::size_t& s) const {
  const char* p = text.data();
  for (; s + reach_ + 32 <= text.size(); s += 32) {
    __m256i hit = _mm256_setzero_si256();
    for (const Alternative& a : alternatives_) {
      auto in = [&](std::size_t at, const Ranges& r) __attribute__((target("avx2"))) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + s + at));
        __m256i m = _mm256_setzero_si256();
        for (std::size_t k = 0; k < r.count; ++k) {
          const __m256i span = _mm256_set1_epi8(static_cast<char>(r.span[k]));
          const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(r.low[k])));
          m = _mm256_or_si256(m, _mm256_cmpeq_epi8(_mm256_max_epu8(d, span), span));
        }
        return m;
      };
      hit = _mm256_or_si256(hit, _mm256_and_si256(in(a.first, a.first_set), in(a.second, a.second_set)));
    }
    for (unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      const std::size_t start = s + static_cast<std::size_t>(__builtin_ctz(mask));
      if (holds_run(text, from, start)) return start;
    }
  }
  return std::string_view::npos;
}
#endif

std::size_t LineFilter::find_by_anchors(std::string_view text, std::size_t from) const {
  std::size_t s = from;
#if defined(__SSE2__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const std::size_t found = avx2 ? scan_blocks_avx2(text, from, s) : scan_blocks_sse2(text, from, s);
  if (found != std::string_view::npos) return found;
#endif
  for (; s + shortest_ <= text.size(); ++s) {
    if (holds_run(text, from, s)) return s;
  }
  return std::string_view::npos;
}

}  // namespace host::tools
