#include <gtest/gtest.h>

#include <string>

#include "tools/regex/regex.hpp"
#include "core/base/utf8.hpp"
#include "tools/search/line_filter.hpp"

namespace host::tools {
namespace {

// Every line the pattern matches (as the searcher keeps it: ill-formed bytes as U+FFFD) must
// hold a run the filter finds; a filter is only ever allowed to let too much through.
TEST(LineFilter, NeverRulesOutALineThePatternMatches) {
  struct Case {
    const char* pattern;
    bool caseless;
    std::string line;
  };
  const Case cases[] = {
      {"fanotify", false, "int fanotify_init(void);"},
      {"FANOTIFY", true, "int fanotify_init(void);"},
      {"temp 300k", true, "temp 300\u212a"},           // the Kelvin sign folds to k
      {"ship", true, "long \u017fhip"},                // the long s folds to s
      {"[j-l]ing", true, "\u212aing"},
      {"[a-z]{16}[0-9]", false, "x abcdefghijklmnopq7"},
      {"[a-z]{5,}\\d", false, "wordier9"},
      {"\\bquux\\b", true, "// QUUX: rare"},
      {"needle_7731|FIXME", false, "todo FIXME"},
      {"needle_7731|FIXME", false, "needle_7731"},
      {"pthread_spin_lock|sigaltstack", false, "int sigaltstack(const stack_t*);"},
      {"(needle|fanotify)_?\\d+", false, "fanotify42"},
      {"ab(?:cd)?ef", false, "abef"},
      {"ab(?=c)cdef", false, "abcdef"},
      {"x{2}y{0}z?needle", false, "xxneedle"},
      {"x{2,}?needle", false, "xxxxneedle"},
      {"a++bcdef", false, "aaabcdef"},
      {"value_\\d{3} other", false, "word58 value_705 other"},
      {"foo\\.bar\\(1\\)", false, "foo.bar(1)"},
      {"foo\\tbar|foo-bar", false, "foo\tbar"},
      {"needle\\W", false, "\xc3needle\xff"},   // ill-formed bytes read as U+FFFD
      {"\\w+needle", false, "gr\xc3\xb6\xc3\x9f" "eneedle"},
      {"[]a]bcdef", false, "]bcdef"},
      {"a-b-c-d", false, "a-b-c-d"},
      {"straße", true, "STRAẞE"},
  };
  for (const Case& c : cases) {
    auto regex = Regex::compile(c.pattern, {.caseless = c.caseless});
    ASSERT_TRUE(regex) << c.pattern;
    const std::string kept = base::is_valid_utf8(c.line) ? c.line : base::path_text(c.line);
    ASSERT_EQ(regex->search(kept), SearchOutcome::match) << c.pattern << " does not match its line";
    auto filter = LineFilter::from_pattern(c.pattern, c.caseless);
    if (!filter) continue;
    // At every offset within the blocks the filter passes over at once, and in its tail.
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string text = std::string(pad, '.') + "\n" + c.line + "\n" + std::string(pad % 3 ? 80 : 2, '.');
      const std::size_t at = filter->find(text, pad + 1);  // from the line's start
      ASSERT_NE(at, std::string::npos) << c.pattern << " padded by " << pad;
      EXPECT_TRUE(at > pad && at <= pad + c.line.size()) << c.pattern << " found at " << at;
    }
  }
}

TEST(LineFilter, ReadsOnlyPatternsItKnowsToBeSafe) {
  struct Case {
    const char* pattern;
    bool caseless;
    bool filtered;
  };
  const Case cases[] = {
      {"fanotify", false, true},         {"[a-z]{16}[0-9]", false, true},  {"\\bmadvise\\b", true, true},
      {"needle_7731|FIXME", false, true}, {"(a|b)cdefg", false, true},      {"work", true, true},
      {"(?i)fanotify", false, false},    {"[^a]bcdefg", false, false},     {"\\p{L}bcdefg", false, false},
      {"abcdefg|", false, false},        {"int|char|v", false, false},    {"\\w+\\d{4}\\w*", false, false},
      {"sk", true, false},               {"\\x41bcdefg", false, false},    {"\\Qabc\\E", false, false},
      {"(*CR)abcdef", false, false},     {"a{,3}bcdefg", false, false},    {"[[:alpha:]]{20}", false, false},
      {"abc\\1def", false, false},       {"", false, false},               {".*", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LineFilter::from_pattern(c.pattern, c.caseless).has_value(), c.filtered) << c.pattern;
}

// The first line holding a run wins, whichever alternative it is; runs never cross lines.
TEST(LineFilter, FindsTheFirstLineWithARun) {
  auto either = *LineFilter::from_pattern("zebra_crossing|quokka", false);
  const std::string text = "zebra_\ncrossing\nsome quokka\nzebra_crossing\n";
  const std::size_t q = either.find(text, 0);
  EXPECT_TRUE(q >= text.find("quokka") && q < text.find("quokka") + 6);
  const std::size_t z = either.find(text, q + 1);
  EXPECT_TRUE(z >= text.rfind("zebra") && z < text.size() - 1);
  EXPECT_EQ(either.find(text, z + 1), std::string::npos);

  auto letters = *LineFilter::from_pattern("[a-z]{6}[0-9]", false);
  const std::string runs = "abc\ndef1\nabcdef\n1 abcdefg2\n";
  const std::size_t r = letters.find(runs, 0);
  EXPECT_TRUE(r >= runs.find("abcdefg2") && r < runs.size() - 1);
}

}  // namespace
}  // namespace host::tools
