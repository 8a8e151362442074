#include <gtest/gtest.h>

#include "tools/ignore/gitignore.hpp"

namespace host::tools {
namespace {

TEST(IgnoreRules, GitignoreSyntax) {
  auto rules = IgnoreRules::parse(
      "# comment\n"
      "*.tmp\n"
      "!keep.tmp\n"
      "/top.txt\n"
      "out/\n"
      "docs/*.md\n"
      "\\#hash\n"
      "\\!bang\n"
      "trail.txt   \n"
      "crlf.txt\r\n"
      "deep/**/x\n",
      "/w");
  struct Case {
    const char* path;
    bool is_dir;
    IgnoreMatch m;
  } cases[] = {
      {"/w/a.tmp", false, IgnoreMatch::ignore},
      {"/w/sub/a.tmp", false, IgnoreMatch::ignore},  // no slash: any depth
      {"/w/keep.tmp", false, IgnoreMatch::whitelist},
      {"/w/top.txt", false, IgnoreMatch::ignore},
      {"/w/sub/top.txt", false, IgnoreMatch::none},  // anchored
      {"/w/out", true, IgnoreMatch::ignore},
      {"/w/out", false, IgnoreMatch::none},  // folders only
      {"/w/sub/out", true, IgnoreMatch::ignore},
      {"/w/docs/a.md", false, IgnoreMatch::ignore},
      {"/w/docs/x/a.md", false, IgnoreMatch::none},
      {"/w/x/docs/a.md", false, IgnoreMatch::none},
      {"/w/#hash", false, IgnoreMatch::ignore},
      {"/w/!bang", false, IgnoreMatch::ignore},
      {"/w/trail.txt", false, IgnoreMatch::ignore},
      {"/w/crlf.txt", false, IgnoreMatch::ignore},
      {"/w/deep/x", false, IgnoreMatch::ignore},
      {"/w/deep/a/b/x", false, IgnoreMatch::ignore},
      {"/w/main.rs", false, IgnoreMatch::none},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.matched(c.path, c.is_dir), c.m) << c.path;
}

TEST(IgnoreRules, PathsOutsideTheBaseMatchUnanchoredRules) {
  auto rules = IgnoreRules::parse("*.bak\n/only-here\n", "/data");
  EXPECT_EQ(rules.matched("/w/src/a.bak", false), IgnoreMatch::ignore);
  EXPECT_EQ(rules.matched("/w/only-here", false), IgnoreMatch::none);
}

}  // namespace
}  // namespace host::tools
