#include <gtest/gtest.h>

#include "tools/glob/glob.hpp"

namespace host::tools {
namespace {

bool glob_matches(const char* pattern, const char* candidate, Backslash bs = Backslash::separator) {
  auto g = GlobMatcher::compile(pattern, bs);
  EXPECT_TRUE(g) << pattern << ": " << (g ? "" : g.error());
  return g && g->matches(candidate);
}

TEST(Glob, MatchesPathsWithLiteralSeparators) {
  struct Case {
    const char* pattern;
    const char* candidate;
    bool match;
  } cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/b.ts", false},  // `*` never crosses a separator
      {"src/*.ts", "src/b.ts", true},
      {"src/*.ts", "src/x/c.ts", false},
      {"**/*.ts", "a.ts", true},
      {"**/*.ts", "src/x/c.ts", true},
      {"src/**/*.ts", "src/c.ts", true},
      {"src/**/*.ts", "src/x/y/c.ts", true},
      {"src/**", "src/x/y", true},
      {"src/**", "srcx/y", false},
      {"**", "a/b/c", true},
      {"**/*", ".env", true},  // dot names are not special
      {"a**b", "axxb", true},  // not a whole component: two single stars
      {"a**b", "ax/xb", false},
      {"?.rs", "a.rs", true},
      {"?.rs", "/.rs", false},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{src,lib}/**/*.rs", "lib/x/a.rs", true},
      {"[abc].txt", "b.txt", true},
      {"[!abc].txt", "b.txt", false},
      {"[^abc].txt", "d.txt", true},
      {"[a-c]x", "bx", true},
      {"[]]x", "]x", true},
      {"[+-0]", "/", false},  // a class never matches a separator
      {"[!a]", "/", false},
      {"*.TS", "a.ts", false},  // case-sensitive
      {"src\\*.ts", "src/b.ts", true},  // backslash stands for a separator
      {"", "a", false},
      {"a,b", "a,b", true},
      {"é*", "été", true},
      {"(x)+.txt", "(x)+.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.candidate), c.match) << c.pattern << " ~ " << c.candidate;
}

TEST(Glob, BackslashEscapesInIgnoreFiles) {
  EXPECT_TRUE(glob_matches("\\*.txt", "*.txt", Backslash::escape));
  EXPECT_FALSE(glob_matches("\\*.txt", "a.txt", Backslash::escape));
  EXPECT_TRUE(glob_matches("[\\]]", "]", Backslash::escape));
}

TEST(Glob, RejectsPatternsThatDoNotParse) {
  struct Case {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"[abc", "error parsing glob '[abc': unclosed character class; missing ']'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  for (const auto& c : cases) {
    auto g = GlobMatcher::compile(c.pattern);
    ASSERT_FALSE(g) << c.pattern;
    EXPECT_EQ(g.error(), c.message);
  }
  auto dangling = GlobMatcher::compile("a\\", Backslash::escape);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), "error parsing glob 'a\\': dangling '\\'");
}

}  // namespace
}  // namespace host::tools
