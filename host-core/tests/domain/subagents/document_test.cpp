/*
 * Pins how the front matter of a subagent document is read, checked and written, by comparing
 * results with literal values. The calls need no database or fixture, and the only state carried
 * along is one record, which is filled by hand and rendered twice.
 */
#include <gtest/gtest.h>

#include "domain/subagents/subagents.hpp"

namespace host::subagents {
namespace {

using List = std::vector<std::string>;

TEST(FallbackModels, InlineAndBlockLists) {
  EXPECT_EQ(parse_fallback_models("no front matter").value(), List{});
  EXPECT_EQ(parse_fallback_models("---\nfallbackModels: [prov-a/model-1, 'prov-b/model-2',,]\n---\n").value(),
            (List{"prov-a/model-1", "prov-b/model-2"}));
  // The key matches in this spelling too. A blank line or a comment does not end a block list, but
  // the next key does, so e/f after `name: x` is left out.
  EXPECT_EQ(parse_fallback_models("---\nFallback_Models:\n  - a/b\n\n  # note\n  - c/d\nname: x\n  - e/f\n---\n").value(),
            (List{"a/b", "c/d"}));
  // The later of two equal keys wins, its repeated c/d is kept once, and the list item after the
  // closing --- belongs to the body.
  EXPECT_EQ(parse_fallback_models("---\nfallbackModels: [a/b]\nfallbackModels: [c/d, c/d]\n---\n- x/y\n").value(),
            List{"c/d"});
  // With a byte order mark ahead of the opening ---, the text counts as having no front matter,
  // which gives an empty list and no error.
  EXPECT_EQ(parse_fallback_models("\xEF\xBB\xBF---\nfallbackModels: [a/b]\n---\n").value(), List{});
  EXPECT_EQ(parse_fallback_models("---\nfallbackModels:\n  - ''\n---\n").error().message,
            "SUBAGENT_INVALID: fallbackModels entries must be non-empty provider/model pins");
  for (const char* bad : {"nope", "/a", "a/"})
    EXPECT_EQ(check_fallback_models({bad}).error().message, "SUBAGENT_INVALID: `model` must be written as provider/model");
  EXPECT_EQ(check_fallback_models({"a , b/c"}).error().message, "SUBAGENT_INVALID: fallbackModels contains a frontmatter delimiter");
}

TEST(SubagentDocument, GrantsLevelsAndRendering) {
  EXPECT_EQ(normalize_tool_grants(List{"bash", " READ ", "write", "bash"}), (List{"Bash", "Read", "Write"}));
  EXPECT_EQ(normalize_tool_grants(std::nullopt), (List{"Read", "Glob", "Grep"}));
  // inherit moves to the front whatever its place in the input.
  EXPECT_EQ(normalize_tool_grants(List{"Read", "inherit"}), (List{"inherit", "Read"}));
  EXPECT_EQ(parse_thinking_level(std::string("XHigh")), "xhigh");
  EXPECT_FALSE(parse_thinking_level(std::string("huge")));
  records::UserSubagent s;
  s.name = "code-reviewer";
  s.description = "Reviews\ncode";
  s.tools = {"Read", "Grep"};
  s.model = "prov/model-x";
  s.maxTokens = 8000;
  // The line break in the description becomes a space, so the value stays on its one front matter
  // line, and the body loses its outer blanks.
  EXPECT_EQ(render_subagent_document(s, "  Body  "),
            "---\nname: code-reviewer\ndescription: Reviews code\ntools: [Read, Grep]\nmodel: prov/model-x\n"
            "maxTokens: 8000\n---\n\nBody\n");
  s.tools = {"inherit"};
  EXPECT_NE(render_subagent_document(s, "b").find("tools: inherit\n"), std::string::npos);
}

}  // namespace
}  // namespace host::subagents
